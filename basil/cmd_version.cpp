// basil version: the engine's version text and the protocol spoken.
#include "basil/commands.h"
#include "basil/json.h"

#include <CLI/CLI.hpp>

namespace cli {

// Asks the engine for its version text, settles which protocol goes with it, and writes both in
// the chosen format. A protocol given in the options wins over the one derived from the engine's
// text. No inventory is fetched, which is why the command refuses --from before it runs.
static int cmd_version(const common_options &o)
{
	if (int rc = check_client())
		return rc;
	char engine[64];
	if (!basil_query_engine_version(engine, sizeof engine)) {
		// The general message appears only when report_timeout returns false; the exit status is
		// the same either way.
		if (!report_timeout(o, "ENGINE query"))
			error("can not determine Engine.version from '%s'", client_name());
		return exit_unreachable;
	}
	// The protocol from the answer at hand: the engine is asked once.
	basil_version version = version_of_name(o.protocol);
	// The && keeps a given protocol from being overwritten. Otherwise BV_MAX means the text led to
	// no protocol, and it must be replaced before `version` indexes basil_version_name below.
	if (o.protocol.empty() && (version = basil_engine_protocol(engine)) == BV_MAX) {
		error("falling back to BASIL 1.0");
		version = BV_1_0;
	}
	out_buffer out(stdout);
	const size_t len = field_len(engine, sizeof engine);
	if (o.output == format::json) {
		json_writer j(out);
		j.begin_object();
		j.member("engine_version", engine, len);
		j.member("protocol", basil_version_name[version]);
		j.member("library_version", basil_library_version());
		j.end_object();
		j.finish();
	} else if (o.output == format::csv) {
		// JSON and CSV also give the library version; the table line leaves it out.
		if (!o.no_header)
			out.put("engine_version,protocol,library_version\n");
		put_csv_field(out, engine, len);
		out.printf(",%s,%s\n", basil_version_name[version], basil_library_version());
	} else {
		out.put("engine ");
		put_table_text(out, engine, len);
		out.printf(", BASIL %s\n", basil_version_name[version]);
	}
	return finish_output(out);
}

namespace {

class version_command final : public command {
	void add_options(CLI::App &) override {}
	void finish(const CLI::App &, const common_options &o) override
	{
		refuse_from(o, "version asks the engine; --from does not apply");
	}
	int run(const common_options &o) override { return cmd_version(o); }
};

} // namespace

const command_entry version_entry{"version", "the engine's version and the protocol spoken",
                                  make_command<version_command>};

} // namespace cli
