// The page's view of App: every operation under the name the page calls it by, with its
// arguments decoded strictly from the call's JSON array and its result encoded as JSON.
//
// Strict means: the number of arguments must match, integers must be JSON integers within 64
// bits, lists of ids must be arrays of such integers, texts must be strings, flags must be true
// or false, filters and scan options must be objects (or null for the empty filter) whose known
// keys carry values of the right type. Anything else is answered with an error naming the operation and the argument
// ("StartScan: argument 2 must be an object"), and App is not called. Each call is counted
// (App::Enter) so that shut-down waits for it.
//
// Thread-safe: the methods may run at once from any number of threads.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"

namespace app {

class App;

// One bound operation: the call's argument array in, the JSON result (null for "nothing") or the
// operation's error out. The same form as the shell's shell::Method.
using Method = std::function<base::Result<nlohmann::json>(const nlohmann::json& args)>;

// Every operation of `app`, by name. The methods borrow `app`, which must outlive them.
std::map<std::string, Method> Methods(App& app);

// Hands every operation of Methods(app) to `bind` (the shell's Bind).
void BindAll(App& app, const std::function<void(std::string, Method)>& bind);

}  // namespace app
