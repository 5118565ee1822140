// The writing dock chunk, loaded only in the mobile shell.
export {WritingDock} from './dock/dock.svelte';
export {default as WritingDockView} from './components/WritingDock.svelte';
