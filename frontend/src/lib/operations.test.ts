// The page and the back end are built from one tree: every operation the page's api module
// declares must be registered by the back end's bindings, or the page would offer a control that
// can only fail.
import { describe, expect, it } from 'vitest';
import bindingsSource from '../../../app/service/bindings.cpp?raw';
import apiSource from './api.ts?raw';
import { bound, declaredOperations, registeredOperations } from './operations';

describe('bound operations', () => {
  it('reads every operation the api module declares', () => {
    // An operation called with a name that is not a plain literal would escape the check below.
    const callSites = apiSource.match(/=>\s*call\b/g) ?? [];
    expect(declaredOperations(apiSource)).toHaveLength(callSites.length);
    expect(callSites.length).toBeGreaterThan(0);
  });

  const served = new Set(registeredOperations(bindingsSource));
  it.each(declaredOperations(apiSource))('%s is served by a back-end binding', (name) => {
    expect(served.has(name)).toBe(true);
  });

  it('the page knows the operations served by the program it is built into', () => {
    for (const name of registeredOperations(bindingsSource)) expect(bound(name), name).toBe(true);
    expect(bound('NoSuchOperation')).toBe(false);
  });

  it.each([
    ['two names', 'add("Jobs", 0, f);\n  add("Roots", 0,\n g);', ['Jobs', 'Roots']],
    ['a name on the next line', 'add(\n    "PeopleNames", 0, f);', ['PeopleNames']],
    ['other calls and comments', '// add a binding\nm.emplace(name, x); Add("Nope"); padd("Nope")', []],
  ])('registered names: %s', (_, source, want) => expect(registeredOperations(source)).toEqual(want));

  it.each([
    ['a typed call', "export const Jobs = () => call<JobInfo[]>('Jobs');", ['Jobs']],
    ['a nested type', "export const F = () => call<Partial<A> & { t?: B[] }>('FilterOptions');", ['FilterOptions']],
    ['an untyped call with arguments', "const x = (id: number) => call('Photo', id);", ['Photo']],
  ])('declared names: %s', (_, source, want) => expect(declaredOperations(source)).toEqual(want));
});
