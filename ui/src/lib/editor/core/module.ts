// What the editor chunk offers once loaded.
export {capturedPageEditorExtensions, createNoteEditorNow} from './surface';
export {noteLanguage, noteMarkdown} from './dialect';
export {USER_EVENTS, blockEdit, historyBoundary} from './annotations';
export {applyBlockType, blockTypeAt, setHeadingLevel} from './blocks';
export {toggleInlineFormat, toggleTodo} from './formats';
export {gotoHeading} from './navigation';
