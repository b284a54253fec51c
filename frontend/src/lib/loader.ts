// Latest request wins: a loading step numbers its requests and applies an answer (or its error)
// only while no newer request has been made, so a slow old answer never replaces a newer one.

export class LatestRequest {
  private counter = 0;

  /** Runs `load`; calls `apply` or `fail` only if no later `run` started meanwhile. */
  run<T>(load: () => Promise<T>, apply: (value: T) => void, fail: (error: string) => void): Promise<void> {
    const mine = ++this.counter;
    return load().then(
      (value) => {
        if (mine === this.counter) apply(value);
      },
      (err: unknown) => {
        if (mine === this.counter) fail(typeof err === 'string' ? err : String((err as Error)?.message ?? err));
      },
    );
  }

  /** Drops every answer still on its way (the screen went away). */
  cancel(): void {
    this.counter++;
  }
}
