// Loading a catalogue file (operating systems, versions, components,
// commands and the steps, values and digests of each pair) into an empty
// catalogue.
#pragma once

#include <stdexcept>
#include <string>

namespace backend::main {

struct CatalogueError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool catalogue_is_empty();

struct CatalogueCounts {
    std::size_t operating_systems = 0, versions = 0, commands = 0, install_steps = 0,
                validate_steps = 0, environment_variables = 0, prereq_md5s = 0;
};

// Parses and stores the file's content in one transaction. Refuses (and
// changes nothing) when the catalogue is not empty or the file is invalid.
CatalogueCounts load_catalogue_text(const std::string& text);
CatalogueCounts load_catalogue_file(const std::string& path);

}  // namespace backend::main
