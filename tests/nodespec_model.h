// A model of node range lists for the tests and the fuzz target that check
// the library's list code against it: texts read by a plain character walk
// into the items they name, and the set of ids those items cover, worked
// out without any of the list code's merging.
//
// The model is written from what the texts mean, not from the library's
// code; where the two disagree on an id or a refusal, one of them is wrong.
#ifndef BASIL_TESTS_NODESPEC_MODEL_H
#define BASIL_TESTS_NODESPEC_MODEL_H

#include "basil.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nodespec_model {

// One id or range a text names, low end first.
struct item {
	uint32_t lo, hi;
};
using items = std::vector<item>;
using ranges = std::vector<std::pair<uint32_t, uint32_t>>;

inline bool letter(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool digit(char c)
{
	return c >= '0' && c <= '9';
}
// White space of the C locale.
inline bool space(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

// A nodelist expression: items separated by runs of commas and white space,
// each run optionally followed by a name ("nid"); an item is a decimal
// number of 32 bits, optionally "-", a name and another; white space may
// end an item.  The text must name at least one item.
inline std::optional<items> parse(const std::string &text)
{
	items out;
	size_t i = 0;
	const size_t n = text.size();
	auto number = [&](uint32_t *value) {
		uint64_t v = 0;
		if (i >= n || !digit(text[i]))
			return false;
		for (; i < n && digit(text[i]); ++i)
			if ((v = v * 10 + uint64_t(text[i] - '0')) > UINT32_MAX)
				return false;
		*value = uint32_t(v);
		return true;
	};
	for (;;) {
		while (i < n && (text[i] == ',' || space(text[i])))
			++i;
		while (i < n && letter(text[i]))
			++i;
		if (i == n)
			break;
		uint32_t a, b;
		if (!number(&a))
			return std::nullopt;
		b = a;
		if (i < n && text[i] == '-') {
			for (++i; i < n && letter(text[i]); ++i)
				;
			if (!number(&b))
				return std::nullopt;
		}
		while (i < n && space(text[i]))
			++i;
		if (i < n && text[i] != ',')
			return std::nullopt;
		out.push_back({std::min(a, b), std::max(a, b)});
	}
	if (out.empty())
		return std::nullopt;
	return out;
}

// The nid form: with no "[" a nodelist expression; else white space, a
// name, zeros, "[", an expression without letters or "[", "]" and white
// space to the end.
inline std::optional<items> parse_nids(const std::string &text)
{
	const size_t open = text.find('[');
	if (open == std::string::npos)
		return parse(text);
	size_t i = 0;
	while (i < open && space(text[i]))
		++i;
	const size_t name = i;
	while (i < open && letter(text[i]))
		++i;
	if (i == name)
		return std::nullopt;
	while (i < open && text[i] == '0')
		++i;
	if (i != open)
		return std::nullopt;
	const size_t close = text.find(']', open);
	if (close == std::string::npos)
		return std::nullopt;
	for (size_t j = close + 1; j < text.size(); ++j)
		if (!space(text[j]))
			return std::nullopt;
	const std::string inner = text.substr(open + 1, close - open - 1);
	for (char c : inner)
		if (letter(c) || c == '[')
			return std::nullopt;
	return parse(inner);
}

// Every text read as one list: refused when any text is.
inline std::optional<items> parse_argv(const std::vector<std::string> &texts)
{
	items out;
	if (texts.empty())
		return std::nullopt;
	for (const std::string &t : texts) {
		std::optional<items> one = parse(t);
		if (!one)
			return std::nullopt;
		out.insert(out.end(), one->begin(), one->end());
	}
	return out;
}

// The ids the items cover, as maximal runs of consecutive ids.  Each item
// adds one at its low end and takes one away past its high end; an id is
// covered where the running sum is positive; where one item ends and the
// next begins the two steps fall on one point and cancel.  (Past 2^32 - 1
// is 2^32, so a map of 64-bit points holds both ends.)
inline ranges cover(const items &list)
{
	std::map<uint64_t, long> delta;
	for (const item &it : list) {
		++delta[it.lo];
		--delta[uint64_t{it.hi} + 1];
	}
	ranges out;
	long depth = 0;
	uint64_t from = 0;
	for (const auto &[at, d] : delta) {
		const long before = depth;
		depth += d;
		if (before == 0 && depth > 0)
			from = at;
		else if (before > 0 && depth == 0)
			out.push_back({uint32_t(from), uint32_t(at - 1)});
	}
	return out;
}

// What ns_print_nids writes for the list; "" when no stream can be had.
inline std::string nid_text(const nodespec *head)
{
	char *data = nullptr;
	size_t size = 0;
	FILE *fp = open_memstream(&data, &size);
	if (!fp)
		return "";
	ns_print_nids(head, fp);
	fclose(fp);
	std::string out(data, size);
	free(data);
	return out;
}

// The ranges of a list as they are linked.
inline ranges of(const nodespec *head)
{
	ranges out;
	for (const nodespec *r = head; r; r = r->next)
		out.push_back({r->start, r->end});
	return out;
}

} // namespace nodespec_model

#endif
