// Prerequisite listing, checks, upload, and restoring configuration files.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "backend/main/models.h"
#include "backend/main/views.h"
#include "framework/log.h"
#include "framework/rest/validation.h"
#include "framework/util/text.h"

namespace backend::main::views {
namespace {

using framework::rest::Json;
using framework::rest::json_response;
namespace fs = std::filesystem;

// Turns a check result into a JSON object keyed by prerequisite key, with nullopt written as JSON
// null so a client can tell "nothing to check against" from false; {("iso", true), ("driver_gpu",
// nullopt)} gives {"iso": true, "driver_gpu": null}.
Json check_json(const CheckResult& result) {
    Json out = Json::object();
    for (const auto& [key, value] : result) out[key] = value ? Json(*value) : Json(nullptr);
    return out;
}

// Moves the uploaded file to its target: one rename on the same file
// system, a copy and a removal otherwise. A target that is a directory
// receives the file under its temporary name.
void store_upload(const std::string& temporary, std::string target) {
    fs::path dir = fs::path(target).parent_path();
    if (dir.empty()) dir = ".";
    // The parent directories are made first so the rename or copy has somewhere to land; a bare
    // file name has an empty parent, which becomes "." and already exists.
    fs::create_directories(dir);
    // With a directory as target, "/data/isos" and a temporary "/tmp/up123" give
    // "/data/isos/up123".
    if (fs::is_directory(target)) target = (fs::path(target) / fs::path(temporary).filename()).string();
    // rename fails with EXDEV when the two paths lie on different file systems; any other failure
    // is reported with the target and the system's message.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        if (errno != EXDEV)
            throw std::runtime_error(std::string("cannot move the upload to '") + target +
                                     "': " + std::strerror(errno));
        // overwrite_existing lets a repeated upload replace the earlier file; copy_file throws on
        // failure, so the temporary is removed only after a complete copy.
        fs::copy_file(temporary, target, fs::copy_options::overwrite_existing);
        fs::remove(temporary);
    }
    // A stored upload is readable like any file the service writes.
    fs::permissions(target, static_cast<fs::perms>(0666 & ~framework::util::process_umask()));
}

}  // namespace

// Lists the prerequisites of the installation's pair in table order, each as an object with key
// and label.
Response prereqs_list(Request& request) {
    Json out = Json::array();
    for (const auto& p : installation_of(request).get_prereqs())
        out.push_back({{"key", p.key}, {"label", p.label}});
    return json_response(200, out);
}

// One factory serves both routes: without checksums the answer is existence per key, with them it
// is the prerequisite digests plus every configuration file's digest result and path.
framework::http::Handler prereq_check(bool check_md5_sums) {
    return [check_md5_sums](Request& request) {
        const Installation& installation = installation_of(request);
        if (!check_md5_sums) return json_response(200, check_json(installation.check_prereqs()));
        const Md5Check result = installation.check_md5_sums();
        Json configs = Json::object();
        for (const auto& c : result.configs)
            configs[c.name] = {{"md5", c.md5 ? Json(*c.md5) : Json(nullptr)}, {"path", c.path}};
        return json_response(200, {{"prereqs", check_json(result.prereqs)}, {"configs", configs}});
    };
}

// Stores an uploaded prerequisite at the path held by the configuration value named in the form's
// "name" field; every failure is logged and answered with 200 and false, and only a stored file
// gives true.
Response prereq_upload(Request& request) {
    const Installation& installation = installation_of(request);
    std::optional<framework::http::Form> form;
    std::string failure;
    try {
        form = request.form();
    } catch (const framework::http::HttpError&) {
        // HTTP errors from reading the form pass on to the framework unchanged; only other
        // exceptions become a false answer.
        throw;
    } catch (const std::exception& e) {
        failure = e.what();  // the upload could not be written to disk
    }
    if (!failure.empty()) {
        LOG_ERROR("{}", failure);
        return json_response(200, false);
    }
    const std::optional<std::string> name = form->last("name");

    // A second configuration value with the same name makes find_unique throw, and that happens
    // outside the try below.
    const auto target = name ? EnvironmentVariable::find_unique(installation.operatingsystem_id,
                                                                installation.ruxaversion_id, *name)
                             : std::nullopt;
    if (!target) {
        // "None" stands in the log for a form without a name field.
        LOG_ERROR("No such environment variable: name {} for {}", name.value_or("None"), installation.str());
        return json_response(200, false);
    }
    try {
        const framework::http::UploadedFile* file = form->file("file");
        if (!file) throw std::runtime_error("the request has no file in its 'file' field");
        // The configuration value's value is the destination path of the upload.
        store_upload(file->path, target->value);
        // Reached only once the file has been moved; when anything above throws, the upload stays
        // with the request.
        request.forget_upload(file->path);
    } catch (const std::exception& e) {
        LOG_ERROR("{}", e.what());
        return json_response(200, false);
    }
    return json_response(200, true);
}

// A missing or null body means every configuration file, a list of strings names some of them, and
// anything else is refused before any file is touched; ["a"] restores only a's default, while []
// restores all.
Response copy_config_files(Request& request) {
    const auto body = framework::rest::read_json(request);
    std::vector<std::string> names;
    if (body && !body->is_null()) {
        if (!body->is_array())
            return framework::rest::general_error("Expected a list of configuration file names.");
        for (const auto& item : *body) {
            if (!item.is_string())
                return framework::rest::general_error("Expected a list of configuration file names.");
            names.push_back(item.get<std::string>());
        }
    }
    installation_of(request).copy_config_files(names);
    return Response::empty(201);
}

}  // namespace backend::main::views
