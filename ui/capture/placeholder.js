// Compiled in instead of the capture bundle when the native side is built without the UI's
// packages (make always builds the bundle first): a capture answers why it cannot run.
globalThis.__tavloCapture = () => ({error: 'Web capture is not part of this build.'});
