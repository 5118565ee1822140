import type {HandleClientError} from '@sveltejs/kit';
import {initDiagnostics} from '$lib/diagnostics';

// Diagnostics start before the first render; with no endpoint configured nothing is sent.
initDiagnostics();

export const handleError: HandleClientError = ({error, status}) => {
  const message = error instanceof Error ? error.message : String(error);
  if (status >= 400 && status < 500) return {message};
  return {message};
};
