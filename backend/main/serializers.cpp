/*
 * Turns the installer records into JSON objects for the views, each serializer building one object
 * from fixed keys. The component and validate-step serializers take the related group or command
 * as a separate argument and nest its serialized form. text_form goes the other way and flattens a
 * JSON value into the text that gets stored.
 */
#include "backend/main/serializers.h"

namespace backend::main::serializers {

Json OperatingSystemSerializer(const OperatingSystem& os) {
    return Json{{"id", os.id}, {"name", os.name}};
}

Json RuxaVersionSerializer(const RuxaVersion& version) {
    return Json{{"id", version.id},
                {"name", version.name},
                {"operating_systems", version.operating_system_ids()}};
}

Json RuxaComponentGroupSerializer(const RuxaComponentGroup& group) {
    return Json{{"name", group.name}};
}

Json RuxaComponentSerializer(const RuxaComponent& component, const RuxaComponentGroup& group) {
    return Json{{"name", component.name}, {"group", RuxaComponentGroupSerializer(group)}};
}

Json CommandSerializer(const Command& command) {
    return Json{{"id", command.id}, {"name", command.name}, {"value", command.value}};
}

Json InstallationSerializer(const Installation& installation) {
    Json log;
    try {
        // Parsing makes the response nest the stored log as structured JSON rather than as one
        // escaped string.
        log = Json::parse(installation.log);
    } catch (const Json::exception&) {
        // The store only holds valid JSON; keep the text if that ever breaks.
        log = installation.log;
    }
    // The related records go out as bare ids, not as nested objects. The status goes out as its
    // display label, not as its stored code.
    return Json{{"id", installation.id},
                {"operatingsystem", installation.operatingsystem_id},
                {"ruxaversion", installation.ruxaversion_id},
                {"log", std::move(log)},
                {"has_prereqs", installation.has_prereqs},
                {"get_status_display", Installation::status_label(installation.status)}};
}

// Each writable key is null, except has_prereqs, which starts as false.
Json InstallationEmptyForm() {
    return Json{{"operatingsystem", nullptr}, {"ruxaversion", nullptr}, {"log", nullptr},
                {"has_prereqs", false}};
}

Json ValidateStepSerializer(const ValidateStep& step, const Command& command) {
    return Json{{"id", step.id},
                {"label", step.label},
                {"command", CommandSerializer(command)},
                {"order_index", step.order_index},
                {"return_code", step.return_code},
                {"output", step.output}};
}

std::string text_form(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    // These are the same capitalised words that config_export turns back into booleans.
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_null()) return "None";
    // Numbers, arrays and objects fall through to the framework's dump. A string never reaches it,
    // so it comes back bare, without JSON quotes.
    return framework::rest::dump(value);
}

}  // namespace backend::main::serializers
