// Keys an editor has taken but not yet put into its text (a run of typed keys waiting for its
// turn, typingBatch.ts). Code that takes an editor's text away from it, the editing session
// before a save, a save's answer or any change it makes to the text, puts them in first, so what
// it takes or replaces is what the user typed. Kept apart from the batch itself so that the
// session, which is loaded with the page, does not pull the editor into it.
const held = new Set<() => void>();

// Registers an editor's way of putting its waiting keys in; answers its removal.
export function holdTyping(flush: () => void): () => void {
  held.add(flush);
  return () => held.delete(flush);
}

// Puts every editor's waiting keys into its text now.
export function flushHeldTyping(): void {
  for (const flush of [...held]) flush();
}
