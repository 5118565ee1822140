// The plain page of the editor benchmark: CodeMirror 6 from the packages the UI pins, with the
// Markdown language and nothing else. Bundled by run.sh with the UI's esbuild.
import {markdown} from '@codemirror/lang-markdown';
import {plainPage} from './page.js';

plainPage([markdown()]);
