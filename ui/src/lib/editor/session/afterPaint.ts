// The moment right after the next frame was painted: work started then has the whole time until
// the frame after it. A task posted from an animation frame runs once that frame is painted.
// Hidden windows paint no frames, so the wait ends after `limitMs` at the latest.
export function afterNextPaint(limitMs = 100): Promise<void> {
  if (typeof requestAnimationFrame !== 'function' || typeof MessageChannel !== 'function')
    return Promise.resolve();
  return new Promise((resolve) => {
    const limit = setTimeout(resolve, limitMs);
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        clearTimeout(limit);
        channel.port1.close();
        resolve();
      };
      channel.port2.postMessage(null);
    });
  });
}
