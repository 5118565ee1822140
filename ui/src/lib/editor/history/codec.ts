// The form name of the undo history a save carries. Plain (no editor code), for the session.
export const EDITING_HISTORY_CODEC = 'codemirror-history-v1';
