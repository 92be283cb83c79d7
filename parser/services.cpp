// The services every element handler uses: attributes, records, texts and
// numbers that must convert.
#include "parser/conversions.h"
#include "parser/parser.h"

#include "common/diag.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

namespace basil {

namespace {

// The attributes are exactly the names asked for, in the order asked: the
// way responses list them, and then every name is found once.
bool in_request_order(const XML_Char **attrs, const char **names, int count) noexcept
{
	for (int i = 0; i < count; i++)
		if (!attrs[2 * i] || !same_text(attrs[2 * i], names[i]))
			return false;
	if (attrs[2 * count])
		return false;
	for (int i = 0; i < count; i++)
		names[i] = attrs[2 * i + 1];
	return true;
}

// Any other order: for each name from the last to the first, a walk over
// every attribute.
[[gnu::noinline]] void extract_each(const XML_Char **attrs, const char **names,
                                    int count)
{
	for (int i = count - 1; i >= 0; i--) {
		const char *value = nullptr;
		for (const XML_Char **a = attrs; a && a[0]; a += 2) {
			if (!same_text(a[0], names[i]))
				continue;
			if (value)
				fatal("multiple '%s' occurrences", names[i]);
			value = a[1];
		}
		if (!value)
			fatal("unspecified '%s' attribute", names[i]);
		names[i] = value;
	}
}

} // namespace

void extract_attributes(const XML_Char **attrs, const char **names, int count)
{
	assert(count >= 0);
	if (!attrs || !in_request_order(attrs, names, count))
		extract_each(attrs, names, count);
}

namespace {

// in_request_order for a parse that Expat drives: at each position the
// name is first compared by pointer with the texts found equal there
// before, and remembered when compared by text.
bool in_request_order(basil_parse_context *ud, const XML_Char **attrs,
                      const char **names, int count) noexcept
{
	for (int i = 0; i < count; i++) {
		const XML_Char *given = attrs[2 * i];
		if (!given)
			return false;
		if (given == ud->given_name[i] && names[i] == ud->asked_name[i])
			continue;
		if (!same_text(given, names[i]))
			return false;
		ud->given_name[i] = given;
		ud->asked_name[i] = names[i];
	}
	if (attrs[2 * count])
		return false;
	for (int i = 0; i < count; i++)
		names[i] = attrs[2 * i + 1];
	return true;
}

} // namespace

void extract_attributes(basil_parse_context *ud, const XML_Char **attrs,
                        const char **names, int count)
{
	assert(count >= 0 && count <= MAX_KNOWN_ATTRS);
	if (!ud->parser || !attrs)
		extract_attributes(attrs, names, count);
	else if (!in_request_order(ud, attrs, names, count))
		extract_each(attrs, names, count);
}

void *alloc_block(size_t size)
{
	void *block = malloc(size);
	if (!block)
		fatal_as(BE_internal, "can not allocate %d", static_cast<int32_t>(size));
	return block;
}

void copy_text(char *field, size_t size, const char *text) noexcept
{
	strncpy(field, text, size);
}

uint32_t u32_or_fail_slow(const char *text, const char *message, uint32_t lo, uint32_t hi)
{
	uint32_t value;
	if (text_to_u32(text, &value) < 0 || value < lo || value > hi)
		fatal(message, text);
	return value;
}

uint64_t u64_or_fail_slow(const char *text, const char *message)
{
	uint64_t value;
	if (text_to_u64(text, &value) < 0)
		fatal(message, text);
	return value;
}

time_t time_or_fail(const char *text, const char *message)
{
	time_t value;
	if (text_to_time(text, &value) < 0)
		fatal(message, text);
	return value;
}

} // namespace basil
