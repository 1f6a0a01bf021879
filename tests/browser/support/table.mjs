// Waiting for the users page's table to refresh in place.

// Resolves once the next table fragment has been swapped in and settled (the address is
// updated by then). Start it before the action that causes the refresh.
export function nextTableSwap(page) {
  return page.evaluate(
      () => new Promise((resolve) => {
        const settled = (event) => {
          const path = event.detail.requestConfig && event.detail.requestConfig.path;
          if (!path || !path.startsWith('/admin/users/table')) return;
          document.removeEventListener('htmx:afterSettle', settled);
          resolve();
        };
        document.addEventListener('htmx:afterSettle', settled);
      }),
  );
}
