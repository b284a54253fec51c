// Pins the tests' local time zone to one with daylight saving time, so that the day and month
// boundaries are checked where they are hardest. Import it first in a test file.
(globalThis as unknown as { process: { env: Record<string, string> } }).process.env.TZ = 'Europe/Berlin';
