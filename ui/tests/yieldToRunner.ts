// A long test that never awaits holds its worker's event loop the whole time: the worker cannot
// take the runner's answers in, and on a loaded machine its reports then wait past the runner's
// own limit ("Timeout calling onTaskUpdate") although every test passes. Long loops await this
// now and then.
export const yieldToRunner = () => new Promise<void>((resolve) => setImmediate(resolve));
