// The floor of the typing benchmark: the plain CodeMirror page, but with the note's own Markdown
// language (the dialect the application's editor parses, GFM tables and task lists included)
// instead of the plain page's CommonMark. What a key costs here is that language's incremental
// parse and the bare editor, with nothing of the application around them. Bundled by run.sh.
import {noteMarkdown} from '../../../ui/src/lib/editor/core/dialect';
import {plainPage} from '../plain/page.js';

plainPage([noteMarkdown]);
