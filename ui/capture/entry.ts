// The bundle's entry: evaluating the bundle (again) defines globalThis.__tavloCapture, which the
// browser action calls right after.
import {capturePage} from './capture';

(globalThis as unknown as {__tavloCapture: () => unknown}).__tavloCapture = () =>
  capturePage(window);
