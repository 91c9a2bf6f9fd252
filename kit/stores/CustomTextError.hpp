#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace dovra {

// A refusal of the snippet and template store. The app shows it as "err.custom." followed by
// the case name (messageKey).
class CustomTextError : public std::runtime_error {
public:
    enum class Kind {
        accountChanged,    // the account is no longer current
        notFound,          // the id to update, delete or select does not exist
        duplicateName,     // another snippet (or template) has the same name
        duplicateTrigger,  // another snippet has the same normalised trigger
        limitReached,      // a 51st snippet or a 21st template
        emptyName,         // the name is empty after trimming
        badName,           // the name holds a line feed, carriage return or tab
        nameTooLong,       // more than 40 scalars after trimming
        triggerWeak,       // absent, with a line break, or too easy to say by accident
        triggerTooLong,    // more than 40 scalars once normalised
        emptyText,         // the text is empty after trimming
        textTooLong,       // snippet text over 4000, template text over 2000 scalars
        badText,           // a template text holds NUL
    };

    explicit CustomTextError(Kind kind);

    Kind kind() const { return kind_; }
    // "err.custom." + the case name.
    std::string messageKey() const;
    bool operator==(const CustomTextError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// The case's name as written above ("accountChanged", "notFound", ...).
std::string_view toString(CustomTextError::Kind kind);

}  // namespace dovra
