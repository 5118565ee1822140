// One page, rendered in the window only.
export const ssr = false;
export const prerender = false;
export const trailingSlash = 'ignore';
