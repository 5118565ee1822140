// The colour themes of fenced code. "automatic" follows the UI's colour scheme with the GitHub
// light or dark colours; the others carry one palette each. Plain data, so the settings page can
// list them without loading the editor's packages (the styles themselves are in codeHighlight.ts).

export interface CodeTheme {
  id: string;
  label: string;
}

export const AUTOMATIC_CODE_THEME = 'automatic';

// In menu order.
export const CODE_THEMES: readonly CodeTheme[] = [
  {id: AUTOMATIC_CODE_THEME, label: 'Automatic · GitHub'},
  {id: 'rose-pine', label: 'Rosé Pine'},
  {id: 'tokyo-night', label: 'Tokyo Night'},
  {id: 'kanagawa', label: 'Kanagawa'},
  {id: 'catppuccin', label: 'Catppuccin Mocha'},
  {id: 'gruvbox', label: 'Gruvbox Dark'},
  {id: 'nord', label: 'Nord'},
  {id: 'dracula', label: 'Dracula'},
  {id: 'one-dark', label: 'One Dark'},
];

export function isCodeThemeId(id: unknown): id is string {
  return typeof id === 'string' && CODE_THEMES.some((t) => t.id === id);
}

export interface CodePalette {
  comment: string;
  keyword: string;
  string: string;
  number: string; // also booleans, null and atoms
  variable: string; // variable, property, attribute and function names
  type: string; // type and class names, namespaces
  operator: string; // operators, punctuation and brackets
}

// prettier-ignore
export const CODE_PALETTES: Readonly<Record<string, CodePalette>> = {
  'rose-pine': {comment: '#6e6a86', keyword: '#eb6f92', string: '#f6c177', number: '#ebbcba', variable: '#9ccfd8', type: '#c4a7e7', operator: '#908caa'},
  'tokyo-night': {comment: '#565f89', keyword: '#bb9af7', string: '#9ece6a', number: '#ff9e64', variable: '#7aa2f7', type: '#2ac3de', operator: '#89ddff'},
  kanagawa: {comment: '#727169', keyword: '#957fb8', string: '#98bb6c', number: '#ffa066', variable: '#7e9cd8', type: '#7fb4ca', operator: '#c0a36e'},
  catppuccin: {comment: '#6c7086', keyword: '#cba6f7', string: '#a6e3a1', number: '#fab387', variable: '#89b4fa', type: '#94e2d5', operator: '#89dceb'},
  gruvbox: {comment: '#928374', keyword: '#fb4934', string: '#b8bb26', number: '#d3869b', variable: '#83a598', type: '#8ec07c', operator: '#fe8019'},
  nord: {comment: '#616e88', keyword: '#81a1c1', string: '#a3be8c', number: '#b48ead', variable: '#88c0d0', type: '#8fbcbb', operator: '#d8dee9'},
  dracula: {comment: '#6272a4', keyword: '#ff79c6', string: '#f1fa8c', number: '#bd93f9', variable: '#8be9fd', type: '#50fa7b', operator: '#ff79c6'},
  'one-dark': {comment: '#5c6370', keyword: '#c678dd', string: '#98c379', number: '#d19a66', variable: '#61afef', type: '#e5c07b', operator: '#56b6c2'},
};

// The GitHub colours "automatic" uses, [light, dark] per group.
export const GITHUB_COLORS = {
  comment: ['#6a737d', '#8b949e'], // comments and brackets
  className: ['#6f42c1', '#d2a8ff'], // class and property names
  variable: ['#005cc5', '#79c0ff'], // variables, attributes, numbers, operators
  keyword: ['#d73a49', '#ff7b72'], // keywords and types
  string: ['#032f62', '#a5d6ff'], // strings, meta, regular expressions
  name: ['#22863a', '#7ee787'], // names and quotes
  heading: ['#24292e', '#d2a8ff'], // headings and strong text, bold
  atom: ['#e36209', '#ffab70'], // atoms, booleans, special variables
  invalid: ['#cb2431', '#f97583'],
} as const;
