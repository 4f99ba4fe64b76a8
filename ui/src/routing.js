// Which view a window shows: the dashboard window loads the page with "#/dashboard".

/** True when the address fragment selects the dashboard (exact prefix, case included). */
export function isDashboardFragment(hash) {
  return typeof hash === 'string' && hash.startsWith('#/dashboard')
}
