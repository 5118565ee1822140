// The editor's own key bindings, at highest precedence and in this order.
import {closeBracketsKeymap} from '@codemirror/autocomplete';
import {Prec, type Extension} from '@codemirror/state';
import {keymap, type KeyBinding} from '@codemirror/view';
import {setHeadingLevel} from './blocks';
import {deleteListItemTextBackward, listEnter, toggleInlineFormat, toggleTodo} from './formats';
import {gotoHeading, headingArrow} from './navigation';

const readOnlyConsumes: KeyBinding[] = [
  {key: 'Enter', run: (view) => view.state.readOnly || listEnter(view)},
  {key: 'Backspace', run: (view) => view.state.readOnly},
];

const ownBindings: KeyBinding[] = [
  {key: 'Mod-Backspace', run: deleteListItemTextBackward},
  {key: 'Mod-b', run: toggleInlineFormat('**')},
  {key: 'Mod-i', run: toggleInlineFormat('*')},
  {key: 'Mod-e', run: toggleInlineFormat('`')},
  {key: 'Mod-Shift-x', run: toggleInlineFormat('~~')},
  {key: 'Mod-Enter', run: toggleTodo},
  {key: 'Mod-Alt-ArrowUp', run: gotoHeading(false)},
  {key: 'Mod-Alt-ArrowDown', run: gotoHeading(true)},
  ...([1, 2, 3, 4, 5, 6] as const).map((n) => ({key: `Mod-Alt-${n}`, run: setHeadingLevel(n)})),
];

export const editorKeymaps: Extension = [
  Prec.highest(keymap.of(readOnlyConsumes)),
  Prec.highest(keymap.of(closeBracketsKeymap)),
  Prec.highest(keymap.of(ownBindings)),
];

export const headingLineNavigation: Extension = keymap.of([
  {key: 'ArrowUp', run: headingArrow(false)},
  {key: 'ArrowDown', run: headingArrow(true)},
]);
