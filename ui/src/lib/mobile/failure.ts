// Runs a native call and answers its failure text, or null when it succeeded: the cancellations
// of dictation and of model setup keep the last failure rather than stopping at it.
import {errorText} from '../ipc/bridge';

export async function failureOf(call: () => Promise<unknown>): Promise<string | null> {
  try {
    await call();
    return null;
  } catch (e) {
    return errorText(e);
  }
}
