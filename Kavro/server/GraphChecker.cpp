/*
 * Turns an untrusted JSON graph into either a plan of runnable outputs or a refusal with errors
 * per node. GraphChecker::run drives the steps in a fixed order: readNodes fills the node table
 * and the list of outputs, walkLinks builds the links and puts the reachable nodes in order,
 * validateNode stores converted input values, and GraphMapper then turns each output without
 * errors into a run. A problem in the first two steps refuses the whole request at once, while
 * later problems are collected per node, so that one bad branch does not stop the other outputs.
 * The steps share the checker's members and append to them, so a checker serves a single run.
 */
#include "server/GraphChecker.h"

#include "server/GraphMapper.h"

#include "core/request/RequestPreparation.h"
#include "core/request/SamplingRanges.h"

#include <QSize>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <unordered_map>

namespace Kavro::Server {
namespace {

// The first whole number beyond ComfyUI's seeds.
constexpr double twoToThe64 = 18446744073709551616.0;

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Builds one error entry in the shape that nodeErrors carries. An empty inputName or a null
// received value leaves its key out of extra_info.
ojson inputError(const std::string& type, const std::string& message, const std::string& details, const std::string& inputName,
                 const json& received = nullptr)
{
    ojson extra = ojson::object();
    if (!inputName.empty())
        extra["input_name"] = inputName;
    // A value whose JSON text is over 200 bytes is echoed as a string of its first 200, which
    // keeps the reply small. A shorter one goes through dump and parse to become ordered_json with
    // its structure kept.
    if (!received.is_null())
        extra["received_value"] = received.dump().size() > 200 ? ojson(received.dump().substr(0, 200)) : ojson::parse(received.dump());
    return {{"type", type}, {"message", message}, {"details", details}, {"extra_info", extra}};
}

// Strings are shown without JSON quotes and other values as their JSON text, cut after 100 bytes,
// so that a huge input cannot bloat an error message.
std::string shortText(const json& value)
{
    auto text = value.is_string() ? value.get<std::string>() : value.dump();
    if (text.size() > 100)
        text = text.substr(0, 100) + "…";
    return text;
}

// Names at most 20 items: 25 choices give the first 20 followed by an ellipsis.
std::string listText(const std::vector<std::string>& items)
{
    std::string text = "[";
    for (std::size_t i = 0; i < items.size() && i < 20; ++i)
        text += (i ? ", '" : "'") + items[i] + "'";
    if (items.size() > 20)
        text += ", …";
    return text + "]";
}

}  // namespace

// Reads a [node_id, slot] pair, and gives nullopt for any other shape. It judges the shape only;
// whether the node and the slot exist is left to the callers.
std::optional<GraphLink> asLink(const json& value)
{
    if (!value.is_array() || value.size() != 2)
        return std::nullopt;
    GraphLink link;
    // Graph keys are strings, so a numeric id such as 12 becomes "12" to match its key.
    if (value[0].is_string())
        link.node = value[0].get<std::string>();
    else if (value[0].is_number_integer())
        link.node = value[0].dump();
    else
        return std::nullopt;
    // The range is tested on 64 bits before the narrowing to int below, so a huge slot cannot wrap
    // into a valid one. The result is always 0 to 64, which lets validateNode cast it to size_t.
    if (!value[1].is_number_integer() || value[1].get<std::int64_t>() < 0 || value[1].get<std::int64_t>() > 64)
        return std::nullopt;
    link.slot = value[1].get<int>();
    return link;
}

// Stops at the first malformed node, because the later steps rely on each entry of nodes_ having a
// known definition and an object for its inputs.
std::optional<PromptRefusal> GraphChecker::readNodes()
{
    if (!graph_.is_object())
        return promptRefusal("invalid_prompt", "Cannot execute because the prompt is not a graph of nodes.");
    // Checked before the loop, so an oversized graph is refused without its nodes being looked at.
    if (graph_.size() > maximumGraphNodes)
        return promptRefusal("invalid_prompt", "Cannot execute because the prompt has more than " + std::to_string(maximumGraphNodes) + " nodes.",
                             std::to_string(graph_.size()) + " nodes");
    for (const auto& [id, node] : graph_.items()) {
        const std::string details = "Node ID '#" + id + "'";
        if (!node.is_object() || !node.contains("class_type"))
            return promptRefusal("invalid_prompt", "Cannot execute because a node is missing the class_type property.", details);
        if (!node["class_type"].is_string())
            return promptRefusal("invalid_prompt", "Cannot execute because a node's class_type is not a name.", details);
        const auto classType = node["class_type"].get<std::string>();
        const auto* definition = nodeDefinition(classType);
        if (!definition)
            return promptRefusal("invalid_prompt", "Cannot execute because node " + shortText(classType) + " does not exist.", details);
        // A node without "inputs" counts as having none; required inputs then show up as missing
        // in validateNode.
        json inputs = node.contains("inputs") ? node["inputs"] : json::object();
        if (!inputs.is_object())
            return promptRefusal("invalid_prompt", "Cannot execute because a node's inputs are not an object.", details);
        // The last member, values, starts empty and is filled by validateNode for the nodes that
        // an output reaches.
        nodes_[id] = CheckedNode{definition, std::move(inputs), {}};
        if (definition->outputNode)
            outputs_.push_back(id);
    }
    if (outputs_.empty())
        return promptRefusal("prompt_no_outputs", "Prompt has no outputs");
    return std::nullopt;
}

// Every node the outputs reach, in an order where each comes after what it reads; refuses a cycle
// and chains beyond the bound without recursion.
std::optional<PromptRefusal> GraphChecker::walkLinks()
{
    // Links to unknown nodes, and inputs the definition does not list, are left out here. This
    // keeps every target a valid key of nodes_; validateNode reports the unknown nodes.
    for (const auto& [id, node] : nodes_) {
        auto& targets = links_[id];
        for (const auto& [name, value] : node.inputs.items())
            if (const auto link = asLink(value); link && nodes_.count(link->node) && node.definition->input(name))
                targets.push_back(link->node);
    }
    // none has to stay first: marks[...] creates a missing entry with value zero, which must mean
    // not yet visited. open means on the current path, done means fully walked.
    enum class Mark { none, open, done };
    std::unordered_map<std::string, Mark> marks;
    std::unordered_map<std::string, int> depth;
    // Starts only from outputs, so a cycle that no output reaches is not refused. Marks are kept
    // between roots, so a node shared by several outputs is walked once.
    for (const auto& root : outputs_) {
        if (marks[root] == Mark::done)
            continue;
        // Each stack entry holds a node and the index of its next link to follow, which is what a
        // recursive walk would keep in its call frame.
        std::vector<std::pair<std::string, std::size_t>> stack{{root, 0}};
        marks[root] = Mark::open;
        while (!stack.empty()) {
            auto& [id, next] = stack.back();
            const auto& targets = links_[id];
            if (next < targets.size()) {
                // The index is advanced and the target copied before emplace_back below, which may
                // move the stack's storage and leave id and next dangling. That is also why the
                // loop continues right after the push.
                const auto target = targets[next++];
                const auto mark = marks[target];
                // An open target is still on the current path, so this link closes a loop. With A
                // reading B and B reading A, B finds A open.
                if (mark == Mark::open)
                    return promptRefusal("invalid_prompt", "Cannot execute because the graph has a dependency cycle.",
                                         "Node ID '#" + target + "'");
                if (mark == Mark::none) {
                    marks[target] = Mark::open;
                    stack.emplace_back(target, 0);
                }
                continue;
            }
            // All targets are done by now, so their depths are final. A node without links gets
            // depth 1, so a chain of 256 nodes passes and one of 257 is refused.
            int deepest = 0;
            for (const auto& target : targets)
                deepest = std::max(deepest, depth[target]);
            depth[id] = deepest + 1;
            if (depth[id] > maximumGraphDepth)
                return promptRefusal("invalid_prompt", "Cannot execute because a chain of nodes is longer than " +
                                                           std::to_string(maximumGraphDepth) + ".",
                                     "Node ID '#" + id + "'");
            marks[id] = Mark::done;
            // Appended after all its targets, which gives reachable_ its order. Both this and the
            // mark need id, so they come before pop_back.
            reachable_.push_back(id);
            stack.pop_back();
        }
    }
    return std::nullopt;
}

// Converts one literal value to the input's kind and checks its limits. On failure it appends to
// errors and returns null JSON, which validateNode takes as "store nothing".
json GraphChecker::checkedValue(const std::string& id, const NodeInput& input, const json& value, std::vector<ojson>& errors)
{
    const auto fail = [&](const std::string& type, const std::string& message, const std::string& details) {
        errors.push_back(inputError(type, message, details, input.name, value));
        return json();
    };
    const auto convertFailure = [&] {
        return fail("invalid_input_type", "Failed to convert an input value to a " + input.type + " value",
                    input.name + ", " + shortText(value));
    };
    // A bound as ComfyUI writes it: the largest 64-bit seed as the integer it is.
    const auto boundText = [&](double bound) {
        // As a double, 2^64 - 1 rounds to 2^64, so dumping it would print a rounded number in
        // exponent form.
        return bound >= twoToThe64 - 1 ? std::string("18446744073709551615") : json(bound).dump();
    };
    // `beyond`: a whole number of 2^64 or more, which a double cannot tell from the largest seed.
    const auto bounded = [&](double number, json converted, bool beyond = false) {
        // The comparison uses the double, but the returned value is converted, so large integers
        // keep all their digits. A missing minimum or maximum is not checked.
        if (input.minimum && number < *input.minimum)
            return fail("value_smaller_than_min", "Value " + shortText(converted) + " smaller than min of " + boundText(*input.minimum),
                        input.name);
        if (input.maximum && (number > *input.maximum || beyond))
            return fail("value_bigger_than_max", "Value " + shortText(converted) + " bigger than max of " + boundText(*input.maximum),
                        input.name);
        return converted;
    };
    (void)id;
    switch (input.kind) {
    case InputKind::integer: {
        // Must come before the signed test, since is_number_integer is also true for unsigned
        // values, and reading a seed above 2^63 - 1 as int64_t would turn it negative.
        if (value.is_number_unsigned())
            return bounded(static_cast<double>(value.get<std::uint64_t>()), value);
        if (value.is_number_integer())
            return bounded(static_cast<double>(value.get<std::int64_t>()), value);
        double number = 0;
        if (value.is_number_float()) {
            number = value.get<double>();
        } else if (value.is_string()) {
            // A whole number of any size, as Python's int() reads it; its size is judged below.
            const auto text = value.get<std::string>();
            // Only whole numbers with optional sign and surrounding spaces match, so " 42 " is
            // accepted while "4.5" and "1e3" are refused.
            static const std::regex whole(R"(\s*[+-]?\d+\s*)");
            if (!std::regex_match(text, whole))
                return convertFailure();
            try {
                number = std::stod(text);
            } catch (const std::out_of_range&) {
                // stod throws for digits beyond a double's range. The infinity keeps the sign, so
                // the value is reported as too big or too small and not as unreadable.
                number = text.find('-') == std::string::npos ? HUGE_VAL : -HUGE_VAL;
            } catch (...) {
                return convertFailure();
            }
            // The limit lies just under 2^53, up to which a double holds every whole number.
            // Larger text is parsed again as an integer: "9007199254740993" would become
            // 9007199254740992 as a double, but stoull keeps the final 3.
            if (std::fabs(number) < 9.0e15) {
                // Small enough to be exact in a double.
            } else if (number > 0 && number < twoToThe64) {
                try {
                    const auto exact = std::stoull(text);
                    return bounded(static_cast<double>(exact), json(exact));
                } catch (...) {
                }
            } else if (number < 0 && number >= -9.2e18) {
                try {
                    const auto exact = std::stoll(text);
                    return bounded(static_cast<double>(exact), json(exact));
                } catch (...) {
                }
            }
            // The original text is passed on for the message, since JSON writes an infinity as
            // null.
            if (!std::isfinite(number))
                return bounded(number, json(text), number > 0);
        } else {
            return convertFailure();
        }
        if (!std::isfinite(number))
            return convertFailure();
        // Fractions are cut toward zero: 7.9 becomes 7 and -7.9 becomes -7.
        number = std::trunc(number);
        // Casting a double outside the integer type's range is undefined behaviour, so these
        // numbers stay doubles and skip the casts below.
        if (number < -9.2e18 || number >= twoToThe64)
            return bounded(number, json(number), number > 0);
        return bounded(number, number < 0 ? json(static_cast<std::int64_t>(number)) : json(static_cast<std::uint64_t>(number)));
    }
    case InputKind::floating: {
        double number = 0;
        if (value.is_number()) {
            number = value.get<double>();
        } else if (value.is_string()) {
            try {
                std::size_t used = 0;
                number = std::stod(value.get<std::string>(), &used);
                // stod stops at the first character it cannot use, so without this check "1.5abc"
                // would pass as 1.5.
                if (used != value.get<std::string>().size())
                    return convertFailure();
            } catch (...) {
                return convertFailure();
            }
        } else {
            return convertFailure();
        }
        // stod accepts "nan" and "inf". A NaN would also slip through both bounds, since every
        // comparison with it is false.
        if (!std::isfinite(number))
            return convertFailure();
        return bounded(number, number);
    }
    case InputKind::text:
        if (value.is_string()) {
            const auto refusal =
                promptLengthRefusal(QStringLiteral("The ") + QString::fromStdString(input.name), QString::fromStdString(value.get<std::string>()));
            if (refusal)
                return fail("value_longer_than_max",
                            "Value longer than max length of " + std::to_string(SamplingRanges::promptCharactersMaximum) + " characters",
                            refusal->toStdString());
            return value;
        }
        // Numbers and booleans become their JSON text, so 7 is stored as "7" and true as "true".
        if (value.is_number() || value.is_boolean())
            return value.dump();
        return convertFailure();
    case InputKind::boolean:
        if (value.is_boolean())
            return value;
        return convertFailure();
    case InputKind::choice: {
        // The list is built from the context's current choices, and the match is exact, including
        // case.
        const auto choices = choicesOf(input, context_.lists);
        if (value.is_string() && std::find(choices.begin(), choices.end(), value.get<std::string>()) != choices.end())
            return value;
        return fail("value_not_in_list", "Value not in list", input.name + ": '" + shortText(value) + "' not in " + listText(choices));
    }
    // validateNode handles link inputs itself and does not call this function for them.
    case InputKind::link: break;
    }
    return json();
}

// Goes through the definition's inputs, not the graph's, so inputs the definition does not know
// are ignored. One pass collects all errors of the node, and good inputs are stored even when
// others fail.
void GraphChecker::validateNode(const std::string& id)
{
    const auto& definition = definitionOf(id);
    const auto& inputs = inputsOf(id);
    std::vector<ojson> errors;
    auto& values = nodes_.at(id).values;
    for (const auto& input : definition.inputs) {
        // An explicit null is treated like an absent input.
        if (!inputs.contains(input.name) || inputs[input.name].is_null()) {
            if (input.optional)
                continue;
            // Only a boolean falls back on its default; any other required input that is left out
            // is an error even if the definition has a default.
            if (input.kind != InputKind::link && !input.defaultValue.is_null() && input.kind == InputKind::boolean) {
                values[input.name] = input.defaultValue;
                continue;
            }
            errors.push_back(inputError("required_input_missing", "Required input is missing", input.name, input.name));
            continue;
        }
        const auto& given = inputs[input.name];
        // An array is always read as a link, whatever the input's kind, so a literal value cannot
        // be an array. A number or text input may therefore be linked too, if the types match.
        if (given.is_array()) {
            const auto link = asLink(given);
            if (!link) {
                errors.push_back(inputError("bad_linked_input", "Bad linked input, must be a length-2 list of [node_id, slot_index]",
                                            input.name, input.name, given));
                continue;
            }
            if (!nodes_.count(link->node)) {
                errors.push_back(inputError("bad_linked_input", "Bad linked input, the linked node does not exist",
                                            input.name + ": node '" + shortText(link->node) + "'", input.name, given));
                continue;
            }
            const auto& source = definitionOf(link->node);
            // A slot past the source's outputs gives an empty type, which appears as "nothing" in
            // the mismatch error.
            const auto received = link->slot < static_cast<int>(source.outputs.size()) ? source.outputs[static_cast<std::size_t>(link->slot)] : "";
            const auto expected = input.kind == InputKind::link ? input.type : input.type;
            if (received != expected) {
                errors.push_back(inputError("return_type_mismatch", "Return type mismatch between linked nodes",
                                            input.name + ", received_type(" + (received.empty() ? "nothing" : received) +
                                                ") mismatch input_type(" + expected + ")",
                                            input.name));
                continue;
            }
            // The link is stored unresolved, as the [node_id, slot] pair.
            values[input.name] = given;
            continue;
        }
        if (input.kind == InputKind::link) {
            errors.push_back(inputError("bad_linked_input", "Bad linked input, must be a length-2 list of [node_id, slot_index]",
                                        input.name, input.name, given));
            continue;
        }
        auto checked = checkedValue(id, input, given, errors);
        if (!checked.is_null())
            values[input.name] = std::move(checked);
    }
    // An entry is made only when there are errors, because run treats the mere presence of an id
    // in errors_ as a failure.
    if (!errors.empty())
        errors_[id] = std::move(errors);
}

std::variant<PromptPlan, PromptRefusal> GraphChecker::run()
{
    if (auto refusal = readNodes())
        return *refusal;
    if (auto refusal = walkLinks())
        return *refusal;
    // Nodes that no output reaches are not validated, so mistakes in them do not appear in the
    // reply.
    for (const auto& id : reachable_)
        validateNode(id);

    // The outputs that reach each node, for the errors' dependent outputs.
    std::map<std::string, std::vector<std::string>> dependents;
    // Collects an output and everything it reads, directly or not. The seen set makes each node
    // count once even where branches join again.
    const auto reachedBy = [&](const std::string& output) {
        std::set<std::string> seen{output};
        std::vector<std::string> stack{output};
        while (!stack.empty()) {
            const auto id = stack.back();
            stack.pop_back();
            for (const auto& target : links_[id])
                if (seen.insert(target).second)
                    stack.push_back(target);
        }
        return seen;
    };

    PromptPlan plan;
    GraphMapper mapper(nodes_, context_);
    // Ids sort as text, so "10" comes before "9". This fixes the order of the plan's outputs.
    std::sort(outputs_.begin(), outputs_.end());
    for (const auto& id : outputs_) {
        const auto reached = reachedBy(id);
        bool failed = false;
        // Goes on after the first failing node, so that each one lists this output among its
        // dependents.
        for (const auto& node : reached)
            if (errors_.count(node)) {
                dependents[node].push_back(id);
                failed = true;
            }
        if (failed)
            continue;
        try {
            plan.outputs.push_back(mapper.output(id));
        } catch (const GraphMapper::Unrunnable& unrunnable) {
            // The new entry also affects the outputs still to come: any that reaches this node now
            // fails the check above and is not mapped. Outputs already in the plan stay there. The
            // nodeId has to be a node of the graph, since its definition is looked up below.
            errors_[unrunnable.nodeId].push_back(
                inputError("custom_validation_failed", "Kavro cannot run this graph", unrunnable.message, unrunnable.input));
            dependents[unrunnable.nodeId].push_back(id);
        }
    }

    PromptRefusal refusal;
    for (const auto& [id, errors] : errors_) {
        auto& entry = refusal.nodeErrors[id];
        entry["errors"] = errors;
        entry["dependent_outputs"] = dependents[id];
        entry["class_type"] = definitionOf(id).name;
    }
    // A single runnable output is enough for a plan. With outputs 5 and 9 and an error only under
    // 9, the plan holds 5 and the errors of 9 travel along in nodeErrors.
    if (plan.outputs.empty()) {
        refusal.error = {{"type", "prompt_outputs_failed_validation"},
                         {"message", "Prompt outputs failed validation"},
                         {"details", ""},
                         {"extra_info", ojson::object()}};
        return refusal;
    }
    // Covers every reachable node, including those that only failed outputs read.
    for (const auto& id : reachable_)
        plan.inputsOf[id] = links_[id];
    plan.nodeErrors = refusal.nodeErrors;
    return plan;
}

// Leaves nodeErrors empty, since the fault lies with the request and not with the inputs of a
// node.
PromptRefusal promptRefusal(const std::string& type, const std::string& message, const std::string& details)
{
    PromptRefusal refusal;
    refusal.error = {{"type", type}, {"message", message}, {"details", details}, {"extra_info", nlohmann::ordered_json::object()}};
    return refusal;
}

// Each call gets its own checker, so no nodes, marks or errors carry over between prompts.
std::variant<PromptPlan, PromptRefusal> checkPrompt(const nlohmann::json& prompt, const CheckContext& context)
{
    GraphChecker checker(prompt, context);
    return checker.run();
}

}  // namespace Kavro::Server
