#pragma once

#include <functional>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace orrery::framework::plugins {

using SecondInstanceFn =
    std::function<void(const AppHandle& app, std::vector<std::string> args, std::string cwd)>;

// Keeps one running copy per user: a second start hands its arguments and working folder to
// `on_second_instance` of the running copy (on its main thread) and ends with exit code 0.
Plugin single_instance(std::string identifier, SecondInstanceFn on_second_instance);

}  // namespace orrery::framework::plugins
