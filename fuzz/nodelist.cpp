// The node-list fuzz target, differential against the model of
// tests/nodespec_model.h.  The input is split at its zero bytes into texts
// (the first eight); for each text, ns_parse and ns_parse_nids must refuse
// it exactly when the model does and otherwise give the ids the model
// reads; ns_parse_argv of all of them likewise.  Every list accepted must
// read back to itself from ns_to_text, ns_write_text and ns_print_nids,
// answer ns_contains and ns_count as the model does, and ns_mergelists of
// the first two must give their union.  A disagreement prints both sides
// and aborts, which the fuzzer records as a crash.
#include "basil.h"
#include "tests/nodespec_model.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace model = nodespec_model;
using model::items;
using model::ranges;

constexpr size_t kTexts = 8;

struct list_free {
	void operator()(nodespec *head) const { free_nodespec(head); }
};
using list = std::unique_ptr<nodespec, list_free>;

std::string shown(const ranges &rs)
{
	std::string out;
	for (const auto &[lo, hi] : rs)
		out += (out.empty() ? "" : ",") + std::to_string(lo) + "-" + std::to_string(hi);
	return out;
}

[[noreturn]] void disagree(const char *what, const std::string &text, const std::string &got,
                           const std::string &want)
{
	fprintf(stderr, "%s of '%s': the library gives [%s], the model [%s]\n", what,
	        text.c_str(), got.c_str(), want.c_str());
	abort();
}

// The library's list (or NULL) against the model's reading (or none).
void compare(const char *what, const std::string &text, const nodespec *got,
             const std::optional<items> &want)
{
	if (!want) {
		if (got)
			disagree(what, text, shown(model::of(got)), "refused");
		return;
	}
	const ranges expected = model::cover(*want);
	if (model::of(got) != expected)
		disagree(what, text, got ? shown(model::of(got)) : "refused", shown(expected));
}

bool covered(const ranges &rs, uint64_t id)
{
	for (const auto &[lo, hi] : rs)
		if (lo <= id && id <= hi)
			return true;
	return false;
}

// The text forms read back; ns_contains and ns_count agree with the ranges.
void check_list(const std::string &text, const nodespec *head)
{
	const ranges rs = model::of(head);
	char *written = ns_to_text(head);
	if (!written)
		abort();
	const std::string expression(written);
	free(written);
	std::vector<char> buf(expression.size() + 1);
	if (ns_write_text(head, buf.data(), buf.size()) != int64_t(expression.size()) ||
	    expression != buf.data() || ns_write_text(head, buf.data(), expression.size()) != -1)
		disagree("ns_write_text", text, buf.data(), expression);
	compare("ns_to_text read back", expression, list(ns_parse(expression.c_str())).get(),
	        model::parse(expression));
	const std::string nids = model::nid_text(head);
	const std::optional<items> read = model::parse_nids(nids);
	if (!read || model::cover(*read) != rs)
		disagree("ns_print_nids", text, nids, shown(rs));
	compare("the nid form read back", nids, list(ns_parse_nids(nids.c_str())).get(),
	        model::parse_nids(nids));
	uint64_t count = 0;
	for (const auto &[lo, hi] : rs) {
		count += uint64_t{hi} - lo + 1;
		for (uint64_t id : {uint64_t{lo} - 1, uint64_t{lo}, uint64_t{hi}, uint64_t{hi} + 1})
			if (id <= UINT32_MAX && ns_contains(head, uint32_t(id)) != covered(rs, id))
				disagree("ns_contains", text, std::to_string(id), shown(rs));
	}
	if (uint64_t(ns_count(head)) != std::min<uint64_t>(count, INT32_MAX))
		disagree("ns_count", text, std::to_string(ns_count(head)), std::to_string(count));
}

std::vector<std::string> texts_of(const uint8_t *data, size_t size)
{
	std::vector<std::string> texts(1);
	for (size_t i = 0; i < size; ++i) {
		if (data[i] != 0)
			texts.back() += char(data[i]);
		else if (texts.size() < kTexts)
			texts.emplace_back();
		else
			break;
	}
	return texts;
}

void check_merge(const std::vector<std::string> &texts)
{
	const std::optional<items> a = model::parse(texts[0]), b = model::parse(texts[1]);
	if (!a || !b)
		return;
	nodespec *to = ns_parse(texts[0].c_str());
	if (ns_mergelists(&to, ns_parse(texts[1].c_str())) != 0)
		abort();
	list merged(to);
	items both = *a;
	both.insert(both.end(), b->begin(), b->end());
	compare("ns_mergelists", texts[0] + "' and '" + texts[1], merged.get(), both);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::vector<std::string> texts = texts_of(data, size);
	for (const std::string &text : texts) {
		list parsed(ns_parse(text.c_str()));
		compare("ns_parse", text, parsed.get(), model::parse(text));
		list nids(ns_parse_nids(text.c_str()));
		compare("ns_parse_nids", text, nids.get(), model::parse_nids(text));
		if (parsed)
			check_list(text, parsed.get());
		if (nids)
			check_list(text, nids.get());
	}
	std::vector<char *> argv;
	std::vector<std::string> copies = texts;
	for (std::string &t : copies)
		argv.push_back(t.data());
	list joined(ns_parse_argv(int(argv.size()), argv.data()));
	compare("ns_parse_argv", texts[0] + "'...", joined.get(), model::parse_argv(texts));
	if (texts.size() >= 2)
		check_merge(texts);
	return 0;
}
