// Videos in a scan: metadata, poster thumbnail, Live Photo motion parts (kind "live", hidden from
// browsing), faces from a few sampled frames and the content hash, as one pipeline result.
#pragma once

#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "faces/engine.h"
#include "scanner/job.h"
#include "videoio/videoio.h"

namespace scanner {

// One video through the pipeline. `engine` may be null (no face analysis); `thumb` is the
// poster's path.
FileResult ProcessVideo(const base::Cancel& cancel, const Pending& pending,
                        const faces::Engine* engine, const std::string& thumb);

// Whether a still picture of the same name (.heic, .HEIC, .jpg, .JPG, .jpeg, .JPEG, .heif, .HEIF)
// lies beside the video as a regular file.
bool HasLiveStill(const std::string& video_path);

// Frames analysed for a video of `duration` seconds: 1 below 2 s, 3 below 30 s, else 5.
int VideoFrameCount(double duration);

// The distinct faces of several frames, best quality first: a face whose embedding has a dot
// product of 0.45 or more with an already kept one is the same person seen again.
std::vector<faces::Face> DistinctFaces(std::vector<faces::Face> found);

// Multiplies boxes and landmarks by `scale` (analysed pixels to whole-picture pixels).
void ScaleFaces(std::vector<faces::Face>& found, double scale);

// The faces of the sampled frames, in the video's pixels. A frame that cannot be read is skipped;
// an engine error or the cancellation ends the analysis.
base::Result<std::vector<faces::Face>> AnalyseVideo(const base::Cancel& cancel,
                                                    const faces::Engine& engine,
                                                    const std::string& path,
                                                    const videoio::Info& info);

}  // namespace scanner
