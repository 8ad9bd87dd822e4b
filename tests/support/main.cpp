// Test entry: the settings and registrations that start-up makes, with a
// known front-end origin for the CORS tests.
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/application.h"
#include "backend/settings/base.h"
#include "framework/log.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::setenv("TZ", "UTC", 1);
    auto settings = backend::settings::load(
        [](const std::string& name) -> std::optional<std::string> {
            if (name == "FRONTEND_HOST") return "front.example";
            if (name == "FRONTEND_PORT") return "3000";
            if (name == "LOG_LEVEL") return "DEBUG";
            return std::nullopt;
        },
        "/tmp", "/proc/self/exe");
    framework::log::configure("backend", framework::log::Level::debug);
    backend::settings::install(std::move(settings));
    backend::register_apps();
    return RUN_ALL_TESTS();
}
