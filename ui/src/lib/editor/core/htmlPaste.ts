// The paste handler for HTML from other programs: converted to Markdown by a chunk loaded on
// demand; a refused or failed conversion pastes the plain text.
import {Prec, Transaction, type Extension} from '@codemirror/state';
import {EditorView} from '@codemirror/view';
import {USER_EVENTS} from './annotations';

type Converter = (html: string) => string | null;
let converter: Converter | null = null;
let loading: Promise<Converter> | null = null;

export function loadHtmlConverter(): Promise<Converter> {
  loading ??= import('../paste/htmlToMarkdown').then((m) => (converter = m.htmlToMarkdown));
  return loading;
}

function insertPasted(view: EditorView, text: string) {
  if (!text) return;
  view.dispatch(view.state.replaceSelection(text), {
    scrollIntoView: true,
    annotations: Transaction.userEvent.of(USER_EVENTS.paste),
  });
}

export function htmlPaste(): Extension {
  // Mod-Shift-V asks for the plain text.
  let plainRequested = false;
  return Prec.highest(
    EditorView.domEventHandlers({
      keydown(event) {
        plainRequested =
          (event.ctrlKey || event.metaKey) && event.shiftKey && event.key.toLowerCase() === 'v';
        return false;
      },
      focus() {
        void loadHtmlConverter().catch(() => undefined);
        return false;
      },
      paste(event, view) {
        const plain = plainRequested;
        plainRequested = false;
        const data = event.clipboardData;
        const html = data?.getData('text/html') ?? '';
        if (plain || !html || view.state.readOnly || !view.state.facet(EditorView.editable)) {
          return false;
        }
        const text = data?.getData('text/plain') ?? '';
        event.preventDefault();
        if (converter) {
          insertPasted(view, converter(html) ?? text);
        } else {
          loadHtmlConverter().then(
            (convert) => insertPasted(view, convert(html) ?? text),
            (error) => {
              console.error('Converting pasted HTML to Markdown; retaining plain text', error);
              insertPasted(view, text);
            },
          );
        }
        return true;
      },
    }),
  );
}
