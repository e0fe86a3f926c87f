// The process-wide table of macOS shell command templates, taken by key and
// filled printf-style. Built once, read-only afterwards (no lock needed).
#pragma once

#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

class CommandTemplate {
public:
    // How one conversion of a template may be filled.
    enum class Slot {
        Quoted,      // between single quotes: any text, quotes escaped
        Identifier,  // unquoted: diskN / diskNsM (optionally /dev/...)
        DiskGpt,     // unquoted: an identifier followed by " GPT"
        Uuid,        // a volume UUID (also inside the vifs script)
        Number,      // %d / %llu: decimal digits
        Words,       // unquoted list of plain words (sizes, partition lists)
    };

    static CommandTemplate* getInstance();

    // The template of the key with the arguments filled in. A key that is not in
    // the table throws std::out_of_range. An argument that does not have the form
    // of its slot (or too few arguments) gives an empty text, never a command;
    // the runners refuse to run an empty command.
    template <typename... Args>
    std::string getFilledCommand(const std::string& key, const Args&... args) const {
        static_assert((std::is_convertible_v<const Args&, std::string> && ...), "command arguments are texts");
        return fill(key, std::vector<std::string>{std::string(args)...});
    }

    std::string fill(const std::string& key, const std::vector<std::string>& args) const;
    const std::string& getTemplate(const std::string& key) const { return m_templates.at(key); }
    size_t size() const { return m_templates.size(); }
    std::vector<Slot> slotsOf(const std::string& key) const;

    // Single quotes become '\'' so the text stays one word between quotes.
    static std::string escapeQuotes(const std::string& arg);

private:
    CommandTemplate();
    CommandTemplate(const CommandTemplate&) = delete;
    CommandTemplate& operator=(const CommandTemplate&) = delete;

    std::unordered_map<std::string, std::string> m_templates;
    std::unordered_map<std::string, std::vector<Slot>> slot_overrides_;
};
