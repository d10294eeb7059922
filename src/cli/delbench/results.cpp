// The results map, its printed line and the result files of the benchmarks.
#include <cstdio>

#include "cli/console.hpp"
#include "cli/delbench/delbench.hpp"
#include "core/fileops/ops.hpp"
#include "platform/fs.hpp"

namespace qmk::delbench {

void report_value(Results& results, const std::string& name, json::Value value) {
    json::sort_keys(value);
    console::out_json(name + ": " + json::write(value, false) + "\n");
    results[name] = std::move(value);
}

json::Value results_json(const Results& results) {
    json::Value o = json::Value::object();
    for (const auto& [name, value] : results) o.set(name, value);
    return o;
}

void write_result_file(const std::string& path, json::Value value) {
    json::sort_keys(value);
    // Result files are best effort: a run's figures were already printed.
    (void)platform::write_file(path, json::write(value, true));
}

void stop(std::string_view command, const std::string& message) {
    console::err(std::string(command) + ": " + message + "\n");
    cli::end_process(cli::exit::FAILED);
}

void stop_if_refused(std::string_view command, const std::string& folder) {
    if (auto refused = ops::making_refusal_text(folder)) stop(command, folder + ": " + *refused);
}

std::string fixture_name(uint64_t index) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "f%06llu.tmp", static_cast<unsigned long long>(index));
    return buf;
}

}  // namespace qmk::delbench
