// The installation run: install steps one after another in a background
// thread, the record saved after every step.
#include <atomic>
#include <stdexcept>
#include <thread>

#include "backend/main/models.h"
#include "framework/log.h"
#include "framework/rest/json.h"

namespace backend::main {
namespace {

using framework::rest::Json;

// Runs counted by this process: raised before a thread is launched and lowered by that thread when
// it ends.
std::atomic<int> g_active_runs{0};

// The record was deleted while the run went on: nothing may be written back.
struct RecordGone : std::runtime_error {
    RecordGone() : std::runtime_error("the installation was deleted while it ran") {}
};

// save returns false once the row is gone; RecordGone unwinds the run so nothing more is written
// back.
void save_or_stop(Installation& installation) {
    if (!installation.save()) throw RecordGone();
}

void set_status_or_stop(Installation& installation, const char* status) {
    if (!installation.set_status(status)) throw RecordGone();
}

}  // namespace

void Installation::log_init() {
    LOG_DEBUG("Initializing log for {}", str());
    // A fresh log with success true and no steps; it stays in memory until the next save.
    log = framework::rest::dump(Json{{"success", true}, {"steps", Json::array()}});
}

// Appends one step entry; any non-zero return code sets success to false, and nothing sets it
// back.
void Installation::log_append(const InstallStepDetail& detail, int returncode,
                              const std::string& output) {
    Json document = Json::parse(log);
    if (!document.is_object() || !document.contains("steps") || !document["steps"].is_array())
        throw std::runtime_error("the installation log holds no steps to append to");
    const std::string& text = detail.command.value;
    document["steps"].push_back(
        {{"id", detail.step.id},
         {"returncode", returncode},
         {"command",
          {{"id", detail.command.id},
           {"name", detail.command.name},
           {"value", text.find("pass") != std::string::npos ? text : framework::process::expand(text)}}},
         {"output", output}});
    if (returncode != 0) document["success"] = false;
    log = framework::rest::dump(document);
}

// The record is saved after each step, so the log grows step by step; the first non-zero exit sets
// E and returns false, and an empty list returns true.
bool Installation::_execute_steps(const std::vector<InstallStepDetail>& steps) {
    for (const auto& detail : steps) {
        const RunResult result = detail.run();
        log_append(detail, result.exit_status, result.output);
        save_or_stop(*this);
        if (result.exit_status != 0) {
            set_status_or_stop(*this, ERROR);
            return false;
        }
    }
    return true;
}

// The status R is saved before the log is reset, the environment written and the steps run.
void Installation::start(const Variables& extra) {
    LOG_DEBUG("Starting installation");
    set_status_or_stop(*this, RUNNING);
    log_init();
    source_environment_variables(extra);
    const auto steps = get_steps();
    if (!_execute_steps(steps)) return;
    set_status_or_stop(*this, FINISHED);
}

// Resumes at the last logged step: that entry is dropped from the log and the step runs again.
void Installation::retry(const Variables& extra) {
    LOG_DEBUG("Retrying installation");
    set_status_or_stop(*this, RUNNING);
    source_environment_variables(extra);
    Json document = Json::parse(log);
    if (!document.is_object() || !document.contains("steps") || !document["steps"].is_array() ||
        document["steps"].empty())
        throw std::runtime_error("the installation log holds no step to resume from");
    const Json last = document["steps"].back();
    const auto steps = get_steps();
    // A step that is no longer selected: resume at the last selected one.
    std::size_t position = steps.empty() ? 0 : steps.size() - 1;
    for (std::size_t i = 0; i < steps.size(); ++i)
        if (last.contains("id") && last["id"] == steps[i].step.id) {
            position = i;
            break;
        }
    document["steps"].erase(document["steps"].size() - 1);
    log = framework::rest::dump(document);
    // With no steps, position 0 runs nothing and the status becomes F.
    if (!_execute_steps({steps.begin() + static_cast<std::ptrdiff_t>(position), steps.end()})) return;
    set_status_or_stop(*this, FINISHED);
}

namespace {

// Takes over a slot that the caller has already counted in g_active_runs.
void launch(std::int64_t installation_id, bool retry, const Variables& extra) {
    LOG_DEBUG("{}", retry ? "Retrying installation thread ..." : "Starting installation thread ...");
    // The lambda holds its own copy of extra, so the caller's variables may go away once this
    // returns.
    std::thread([installation_id, retry, extra] {
        struct Done {
            // The destructor releases the run's slot on every way out of the thread, the early
            // return included.
            ~Done() { --g_active_runs; }
        } done;
        std::optional<Installation> installation;
        try {
            installation = Installation::get(installation_id);
            if (!installation)
                throw std::runtime_error("no installation with id " + std::to_string(installation_id));
            // Missing configuration files are restored before the status becomes R, so a failure
            // here leaves the status unchanged.
            installation->check_config_files();
        } catch (const std::exception& e) {
            // Before the run set R: the status stays as it was.
            LOG_ERROR("The installation run did not start: {}", e.what());
            return;
        }
        try {
            if (retry)
                installation->retry(extra);
            else
                installation->start(extra);
        } catch (const RecordGone& e) {
            LOG_WARNING("The installation run stopped: {}", e.what());
        } catch (const std::exception& e) {
            // Any other failure sets E; if saving that status fails too, it is only logged.
            LOG_ERROR("The installation run failed: {}", e.what());
            try {
                installation->set_status(Installation::ERROR);
            } catch (const std::exception& again) {
                LOG_ERROR("The installation's error status could not be saved: {}", again.what());
            }
        }
    }).detach();
}

}  // namespace

// Counts the run unconditionally, so it can start a run beside one already going;
// try_start_installation refuses in that case.
void start_installation(std::int64_t installation_id, bool retry, const Variables& extra) {
    ++g_active_runs;
    launch(installation_id, retry, extra);
}

bool try_start_installation(std::int64_t installation_id, bool retry, const Variables& extra) {
    int idle = 0;
    // Only moves 0 to 1: any counted run, including one from start_installation, makes it return
    // false, and the thread's Done releases the slot.
    if (!g_active_runs.compare_exchange_strong(idle, 1)) return false;
    launch(installation_id, retry, extra);
    return true;
}

bool run_in_progress() { return g_active_runs.load() > 0; }

// Looks only at the first installation; a failure to read or save is logged and not thrown.
void recover_interrupted_run() {
    try {
        auto installation = Installation::first();
        if (installation && installation->status == Installation::RUNNING) {
            LOG_WARNING("The previous installation run was interrupted; its status is set to {}",
                        Installation::status_label(Installation::ERROR));
            installation->set_status(Installation::ERROR);
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Cannot look for an interrupted installation run: {}", e.what());
    }
}

}  // namespace backend::main
