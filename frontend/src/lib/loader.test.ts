import { expect, test } from 'vitest';
import { LatestRequest } from './loader';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

test('a late answer of an older request is dropped, also when it fails', async () => {
  const loader = new LatestRequest();
  const applied: string[] = [];
  const first = deferred<string>();
  const second = deferred<string>();
  const a = loader.run(() => first.promise, (v) => applied.push(v), (e) => applied.push(`error ${e}`));
  const b = loader.run(() => second.promise, (v) => applied.push(v), (e) => applied.push(`error ${e}`));
  second.resolve('new');
  first.reject('old failure');
  await Promise.all([a, b]);
  expect(applied).toEqual(['new']);
});

test('cancel drops the answer in flight', async () => {
  const loader = new LatestRequest();
  const applied: string[] = [];
  const p = loader.run(() => Promise.resolve('x'), (v) => applied.push(v), () => {});
  loader.cancel();
  await p;
  expect(applied).toEqual([]);
});
