// The bundle's entry: evaluating the bundle (again) defines globalThis.__tavloCapture, which the
// browser action calls right after, and globalThis.__tavloCaptureWarmUp, which the browser calls
// once a page has loaded so that the capture of the page, when it is left, runs warm.
import {capturePage, warmUpCapture} from './capture';

const scope = globalThis as unknown as {
  __tavloCapture: () => unknown;
  __tavloCaptureWarmUp: () => void;
};
scope.__tavloCapture = () => capturePage(window);
scope.__tavloCaptureWarmUp = () => warmUpCapture(window);
