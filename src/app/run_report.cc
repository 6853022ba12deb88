#include "app/run_report.h"

#include <exception>
#include <optional>
#include <string>

#include "app/aws_settings.h"
#include "app/version.h"
#include "restore/change_report.h"
#include "ui/console.h"
#include "ui/log.h"

namespace app {

int run_record::finish(int status) {
  const restore::cli_args& a = parsed_.args;
  restore::report_context context;
  context.region = a.region;
  // Into another region, every change of the run was made there.
  if (restore::given(a.target_region)) context.region = *a.target_region;
  // The profile the calls went to, so that the printed commands go there too.
  const aws_setting profile = choose_profile(a);
  context.profile = profile.named ? std::optional<std::string>(profile.value) : std::nullopt;
  // Into another account, so were they, but for the shares (which name
  // their own profile).
  if (restore::given(a.target_profile)) context.profile = *a.target_profile;
  context.source_instance_id = a.instance_id;
  context.mode = a.mode;
  context.tool_version = get_version();
  context.started = started_;
  context.ended = ledger_.now();
  std::string text = restore::render_change_report(ledger_, context);
  if (!text.empty()) {
    text.pop_back();
    ui::print(text);
  }
  if (!a.report_file) return status;
  try {
    const std::string json =
        restore::report_json_text(restore::change_report_json(ledger_, context, status));
    // "-" is standard output.
    if (*a.report_file == "-")
      ui::print_data(json);
    else
      restore::write_report_file(*a.report_file, json);
  } catch (const std::exception& e) {
    LOG_ERROR("{}", e.what());
    return status == 0 ? 1 : status;
  }
  return status;
}

}  // namespace app
