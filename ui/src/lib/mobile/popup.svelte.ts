// Registers a mobile popup with the back-button history while it is open, so that the system
// Back action closes it. Answers the removal, for the component's teardown.
import {windowPopupHistory} from '../editor/popupHistory';

export function trackPopup(isOpen: () => boolean, closeFromBack: () => void): () => void {
  const popup = windowPopupHistory({isOpen, closeFromBack});
  const stop = $effect.root(() => {
    $effect(() => {
      if (isOpen()) popup.opened();
      else popup.closed();
    });
  });
  return () => {
    stop();
    popup.dispose();
  };
}
