/*
 * Creates saved catalogue records for tests. Each helper saves its record and returns it with the
 * id that save() filled in, and later helpers take those ids. seed_pair comes first, because
 * make_step, make_value and make_installation take the ids of its operating system and version.
 */
#include "tests/support/seed.h"

using namespace backend::main;

namespace testing_support {

Pair seed_pair(const std::string& os_name, const std::string& version_name) {
    Pair p{{0, os_name}, {0, version_name}};
    p.os.save();
    p.version.save();
    // The link needs both ids, so it is added only after both records are saved.
    p.version.add_operating_system(p.os.id);
    return p;
}

RuxaComponentGroup make_group(const std::string& name, std::int64_t order_index) {
    RuxaComponentGroup g{0, name, order_index};
    g.save();
    return g;
}

RuxaComponent make_component(const std::string& name, std::int64_t group_id) {
    RuxaComponent c{0, name, group_id};
    c.save();
    return c;
}

Command make_command(const std::string& name, const std::string& value) {
    Command c{0, name, value};
    c.save();
    return c;
}

// The component and command ids are taken as given and are not checked here.
InstallStep make_step(const Pair& pair, std::int64_t component_id, std::int64_t command_id,
                      std::int64_t order_index) {
    InstallStep s;
    s.operatingsystem_id = pair.os.id;
    s.ruxaversion_id = pair.version.id;
    s.ruxacomponent_id = component_id;
    s.command_id = command_id;
    s.order_index = order_index;
    s.save();
    return s;
}

EnvironmentVariable make_value(const Pair& pair, const std::string& name, const std::string& value) {
    EnvironmentVariable v{0, pair.os.id, pair.version.id, name, value};
    v.save();
    return v;
}

Installation make_installation(const Pair& pair) {
    Installation i;
    i.operatingsystem_id = pair.os.id;
    i.ruxaversion_id = pair.version.id;
    i.save();
    return i;
}

}  // namespace testing_support
