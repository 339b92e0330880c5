/*
 * Builds a chat template from a source string or a tokenizer config and renders it with a set of
 * variables. fromTokenizerConfig() reads the file and hands its text to fromTokenizerConfigJson(),
 * which picks out the template and the special tokens and ends in fromString(). render() and
 * renderJson() each prepare a context and meet in renderContext(), which adds defaults and
 * built-ins before running the template. The template and its tokens sit in a constant Impl behind
 * a shared pointer; the limits are kept outside it.
 */
#include "orisona/chattemplate.h"

#include "template/jinja_internal.h"

#include <simdjson.h>

#include <ctime>
#include <fstream>
#include <iterator>

namespace sj = simdjson;

namespace orisona {

// Member order matters: tmpl is built from the source member, so source must be declared before
// it. The src parameter has already been moved from by then.
struct ChatTemplate::Impl {
    std::string source;
    std::string bosToken;
    std::string eosToken;
    jinja::Template tmpl;

    Impl(std::string src, std::string bos, std::string eos)
        : source(std::move(src))
        , bosToken(std::move(bos))
        , eosToken(std::move(eos))
        , tmpl(source)
    {
    }
};

namespace {

// A special token in tokenizer_config.json: a string, an {"content": ...} object, or null.
std::string tokenText(sj::ondemand::value value)
{
    sj::ondemand::json_type type;
    // An unreadable or unsuitable value yields an empty string, not an error. type() only peeks,
    // so the value can still be read once below.
    if (value.type().get(type))
        return {};
    std::string_view s;
    if (type == sj::ondemand::json_type::string && !value.get_string().get(s))
        return std::string(s);
    if (type == sj::ondemand::json_type::object) {
        sj::ondemand::object o;
        if (!value.get_object().get(o) && !o["content"].get_string().get(s))
            return std::string(s);
    }
    return {};
}

void addTimeOfDay(const RenderOptions& options, CalendarDate& date, int& hour, int& minute, int& second)
{
    // A date from the options also pins the time to midnight, which makes the rendered time
    // independent of the clock.
    if (options.date) {
        date = *options.date;
        hour = minute = second = 0;
        return;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    // localtime_r fills the caller's own struct, so threads that render at the same time do not
    // share a buffer.
    localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0: 124 and 1 become 2024 and 2.
    date = { local.tm_year + 1900, local.tm_mon + 1, local.tm_mday };
    hour = local.tm_hour;
    minute = local.tm_min;
    second = local.tm_sec;
}

void checkDate(const CalendarDate& d)
{
    static const int days[] = { 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    // The month must be tested before the day, because it indexes the table and || stops at the
    // first failure.
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days[d.month - 1] || d.year < 1 || d.year > 9999)
        throw TemplateError("invalid date " + std::to_string(d.year) + "-" + std::to_string(d.month) + "-"
            + std::to_string(d.day));
}

} // namespace

ChatTemplate::ChatTemplate(std::shared_ptr<const Impl> impl)
    : m_impl(std::move(impl))
{
}

ChatTemplate ChatTemplate::fromString(std::string_view source, std::string bosToken, std::string eosToken)
{
    return ChatTemplate(
        std::make_shared<const Impl>(std::string(source), std::move(bosToken), std::move(eosToken)));
}

ChatTemplate ChatTemplate::fromTokenizerConfigJson(std::string_view json, std::string_view source)
{
    // On-demand parsing: fields we do not read are only skipped, so values simdjson cannot hold
    // (model_max_length is often 1e30 written as an integer) do not matter.
    const std::string where(source);
    // Only builds the exception; each caller writes the throw itself.
    auto bad = [&](const std::string& what) {
        return TemplateError(where + " " + what + "; incomplete download or corrupt file?");
    };
    // Repeats the file route's size check for callers that pass text directly, and runs before the
    // padded copy is made.
    if (json.size() > kMaxTokenizerConfigBytes)
        throw TemplateError(where + " is larger than " + std::to_string(kMaxTokenizerConfigBytes)
            + " bytes (tokenizer_config.json size limit)");
    sj::ondemand::parser parser;
    // On-demand values are read lazily from this buffer, so it and the parser must outlive the
    // loop. The results are copied into strings for the same reason.
    const sj::padded_string padded(json);
    sj::ondemand::document doc;
    sj::ondemand::object config;
    if (parser.iterate(padded).get(doc) || doc.get_object().get(config))
        throw bad("is not a JSON object");
    std::string text, bos, eos;
    // A flag, not a test for empty text, because an empty template string still counts as present.
    bool haveTemplate = false;
    for (auto field : config) {
        std::string_view key;
        if (field.unescaped_key().get(key))
            throw bad("is not valid JSON");
        sj::ondemand::value value;
        if (field.value().get(value))
            throw bad("is not valid JSON");
        if (key == "bos_token") {
            bos = tokenText(value);
        } else if (key == "eos_token") {
            eos = tokenText(value);
        } else if (key == "chat_template") {
            sj::ondemand::json_type type;
            if (value.type().get(type))
                throw bad("is not valid JSON");
            std::string_view s;
            if (type == sj::ondemand::json_type::string) {
                if (value.get_string().get(s))
                    throw bad("is not valid JSON");
                text = std::string(s);
                haveTemplate = true;
            } else if (type == sj::ondemand::json_type::array) {
                // A list of named templates: [{"name": "default", "template": "..."}, ...].
                sj::ondemand::array list;
                if (value.get_array().get(list))
                    throw bad("is not valid JSON");
                for (auto entry : list) {
                    sj::ondemand::object o;
                    if (entry.get_object().get(o))
                        throw TemplateError(where + ": \"chat_template\" is not a list of named templates");
                    // "name" and "template" may come in either order, so both are collected before
                    // the entry is judged.
                    std::string name, body;
                    bool hasBody = false;
                    for (auto f : o) {
                        std::string_view k, v;
                        if (f.unescaped_key().get(k))
                            throw bad("is not valid JSON");
                        // get() returns an error code, so ! means success. A "template" that is
                        // not a string leaves hasBody false, and other keys are not read at all.
                        if ((k == "name" || k == "template") && !f.value().get_string().get(v)) {
                            (k == "name" ? name : body) = std::string(v);
                            hasBody = hasBody || k == "template";
                        }
                    }
                    // Entries under other names are passed over; if several are called "default",
                    // the last one wins.
                    if (name == "default" && hasBody) {
                        text = body;
                        haveTemplate = true;
                    }
                }
                if (!haveTemplate)
                    throw TemplateError(where + ": \"chat_template\" has no template named \"default\"");
            } else if (type != sj::ondemand::json_type::null) {
                throw TemplateError(
                    where + ": \"chat_template\" is neither a string nor a list of named templates");
            }
        }
        // Other values are skipped by the iteration, which reports a truncated file.
    }
    // Reached without a template when the key is absent or its value is null.
    if (!haveTemplate)
        throw TemplateError(where + " has no \"chat_template\"; this model has no chat template");
    try {
        return fromString(text, std::move(bos), std::move(eos));
    } catch (const TemplateError& e) {
        // Puts the config's name in front of the message and passes on the line and column.
        throw TemplateError(where + ": " + e.what(), e.line(), e.column());
    }
}

ChatTemplate ChatTemplate::fromTokenizerConfig(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw TemplateError("cannot open " + path.string());
    // Refuses an oversized file before reading it. If the size cannot be determined, ec is set and
    // the check in fromTokenizerConfigJson() still applies to the text.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > kMaxTokenizerConfigBytes)
        throw TemplateError(path.string() + " is " + std::to_string(size) + " bytes, larger than "
            + std::to_string(kMaxTokenizerConfigBytes) + " bytes (tokenizer_config.json size limit)");
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw TemplateError("cannot read " + path.string());
    return fromTokenizerConfigJson(text, path.string());
}

std::string ChatTemplate::render(std::span<const Message> messages, const RenderOptions& options) const
{
    jinja::Array list;
    list.reserve(messages.size());
    for (const Message& m : messages)
        list.push_back(jinja::Value::from(jinja::Object {
            { "role", jinja::Value::from(m.role) }, { "content", jinja::Value::from(m.content) } }));
    // Only the messages are set here; renderContext() fills in the rest from the options.
    jinja::Object context { { "messages", jinja::Value::from(std::move(list)) } };
    return renderContext(std::move(context), options);
}

std::string ChatTemplate::renderJson(std::string_view contextJson, const RenderOptions& options) const
{
    jinja::Value context = jinja::fromJson(contextJson);
    // An array or a bare value is refused, since it has no names to offer as variables.
    if (context.kind != jinja::Value::Kind::Object)
        throw TemplateError("the template's variables must be a JSON object");
    return renderContext(std::move(*context.object), options);
}

std::string ChatTemplate::renderContext(jinja::Object context, const RenderOptions& options) const
{
    CalendarDate date;
    int hour, minute, second;
    addTimeOfDay(options, date, hour, minute, second);
    // Covers a date supplied in the options, before the built-ins are made from it.
    checkDate(date);
    jinja::Object globals = jinja::builtinGlobals(date, hour, minute, second);
    // Adds a key only if the context lacks it. So bos_token from the JSON context beats the one in
    // the options, which beats the one stored with the template.
    auto setDefault = [&](const char* key, jinja::Value v) {
        for (const auto& [k, x] : context)
            if (k == key)
                return;
        context.emplace_back(key, std::move(v));
    };
    setDefault("add_generation_prompt", jinja::Value::from(options.addGenerationPrompt));
    setDefault("bos_token", jinja::Value::from(options.bosToken.value_or(m_impl->bosToken)));
    setDefault("eos_token", jinja::Value::from(options.eosToken.value_or(m_impl->eosToken)));
    // Variables shadow the built-ins of the same name, as in transformers.
    for (auto& kv : context) {
        bool replaced = false;
        // Overwriting in place avoids two entries with one name. If the context itself repeats a
        // key, the later value wins, because the earlier one is in globals by then.
        for (auto& g : globals)
            if (g.first == kv.first) {
                g.second = std::move(kv.second);
                replaced = true;
            }
        if (!replaced)
            globals.push_back(std::move(kv));
    }
    return m_impl->tmpl.render(globals, m_limits);
}

// The reference points into the shared Impl and stays valid while a ChatTemplate still holds it.
const std::string& ChatTemplate::source() const
{
    return m_impl->source;
}
const std::string& ChatTemplate::bosToken() const
{
    return m_impl->bosToken;
}
// Gives the token stored at construction, not an override from RenderOptions.
const std::string& ChatTemplate::eosToken() const
{
    return m_impl->eosToken;
}
// Takes effect from the next render, which reads m_limits without a lock, so do not call it while
// another thread renders with this object.
void ChatTemplate::setLimits(const TemplateLimits& limits)
{
    m_limits = limits;
}
const TemplateLimits& ChatTemplate::limits() const
{
    return m_limits;
}

} // namespace orisona
