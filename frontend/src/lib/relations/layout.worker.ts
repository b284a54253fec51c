// The relations layout off the page's thread: requests in, frames of positions out.
import { LayoutRunner, type LayoutRequest } from './layout';

const scope = self as unknown as Worker;
const runner = new LayoutRunner((frame) => scope.postMessage(frame, [frame.xy.buffer]));
scope.onmessage = (e: MessageEvent<LayoutRequest>) => runner.handle(e.data);
