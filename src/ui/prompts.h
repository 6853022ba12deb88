// The list prompt (fuzzy-filtered single choice) and the exit confirmation.
// They need a terminal on standard input; without one they throw a
// std::runtime_error naming what had to be chosen, rather than reading an
// answer from piped text.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/operator_io.h"

namespace ui {

// Shows `message` over `choices` and returns the value of the item the
// operator confirms. Enter is refused while no item is selected.
std::string prompt_list(std::string_view message, const std::vector<choice>& choices);

std::string prompt_user_for_snapshot_time(const std::vector<choice>& list_of_snapshots);
std::string prompt_user_for_root_volume(std::string_view message,
                                        const std::vector<choice>& list_of_volumes);

// "Are you sure you want to exit?", default no.
bool prompt_user_exit();

// `message` as a yes/no question, default no.
bool prompt_yes_no(std::string_view message);

// Whether a prompt has someone to ask: a terminal on standard input, or
// the environment's answers.
bool can_ask();

// Asks for one line of text (echo off when `secret`), e.g. an MFA code.
std::string prompt_text(std::string_view message, bool secret);

// Who answers instead of the terminal (the environment's, ui/env.h).
using list_prompt_handler =
    std::function<std::string(std::string_view message, const std::vector<choice>& choices)>;
using confirm_handler = std::function<bool(std::string_view message)>;
using text_prompt_handler = std::function<std::string(std::string_view message, bool secret)>;

}  // namespace ui
