// Which operations the back end serves. The page is built from the same source tree as the
// program, so the build reads the names registered in app/service/bindings.cpp and hands them to
// the page; a control whose operation is not among them is not offered.

declare const __BOUND_OPERATIONS__: readonly string[] | undefined;

const boundNames = new Set<string>(typeof __BOUND_OPERATIONS__ === 'undefined' ? [] : __BOUND_OPERATIONS__);

/** True when the back end serves the operation `method`. */
export function bound(method: string): boolean {
  return boundNames.has(method);
}

/** The operation names registered in the bindings source (`add("Name", ...)`), in order. */
export function registeredOperations(bindingsSource: string): string[] {
  return [...bindingsSource.matchAll(/\badd\(\s*"([A-Za-z][A-Za-z0-9]*)"/g)].map((m) => m[1]);
}

/** The operation names the api module calls (`call<...>('Name'`), in order. */
export function declaredOperations(apiSource: string): string[] {
  return [...apiSource.matchAll(/\bcall(?:<[^>]*(?:<[^>]*>[^>]*)*>)?\(\s*'([A-Za-z][A-Za-z0-9]*)'/g)].map((m) => m[1]);
}
