// Vim bindings, loaded on demand the first time the setting is on.
import {Prec, type Extension} from '@codemirror/state';
import {ViewPlugin, type EditorView} from '@codemirror/view';
import {redo, undo} from '@codemirror/commands';
import {checkpointWalk, vimActive} from './annotations';
import {redoGesture, undoGesture} from '../history/editingHistory';

type VimModule = typeof import('@replit/codemirror-vim');
let vimModule: VimModule | null = null;
let loading: Promise<VimModule> | null = null;

export function loadVim(): Promise<VimModule> {
  loading ??= import('@replit/codemirror-vim').then((m) => {
    // Up and Down move by visual line in normal and visual mode.
    m.Vim.map('<Up>', 'gk', 'normal');
    m.Vim.map('<Down>', 'gj', 'normal');
    m.Vim.map('<Up>', 'gk', 'visual');
    m.Vim.map('<Down>', 'gj', 'visual');
    // "u" and Ctrl-r go through the note's gestures: at the start of the undo history they walk
    // back through saved checkpoints (and swap while walking).
    const gesture =
      (run: typeof undoGesture, plain: 'undo' | 'redo') => (cm: {cm6: EditorView}) => {
        const view = cm.cm6;
        const walk = view.state.facet(checkpointWalk);
        if (walk) run(view, walk);
        else (plain === 'undo' ? undo : redo)(view);
      };
    m.Vim.defineAction('tavloUndo', gesture(undoGesture, 'undo'));
    m.Vim.defineAction('tavloRedo', gesture(redoGesture, 'redo'));
    m.Vim.mapCommand('u', 'action', 'tavloUndo', {}, {context: 'normal'});
    m.Vim.mapCommand('<C-r>', 'action', 'tavloRedo', {}, {context: 'normal'});
    vimModule = m;
    return m;
  });
  return loading;
}

export const vimLoaded = () => vimModule !== null;

// The Vim extension when its module is loaded, else nothing (the caller reconfigures once
// loadVim resolves).
export function vimMode(): Extension {
  const m = vimModule;
  if (!m) return [];
  const visualClass = ViewPlugin.define((view) => {
    const cm = m.getCM(view);
    const onMode = (event: {mode: string}) =>
      view.dom.classList.toggle('tv-vim-visual', event.mode === 'visual');
    cm?.on('vim-mode-change', onMode);
    return {
      destroy() {
        cm?.off('vim-mode-change', onMode);
        view.dom.classList.remove('tv-vim-visual');
      },
    };
  });
  return [Prec.highest(m.vim({status: false})), vimActive.of(true), visualClass];
}
