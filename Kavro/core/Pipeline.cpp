/*
 * Holds a shared pointer to a loaded pipeline together with a seed limit, both fixed at
 * construction, and supplies the word list for the prompt filter.
 */
#include "core/Pipeline.h"

namespace Kavro {

Pipeline::Pipeline(DiffusionPipeline pipeline, std::uint32_t maxSeed)
    : pipeline_(std::move(pipeline)), maxSeed_(maxSeed)
{
}

// The list is built on the first call and later calls return the same object, so the reference
// stays usable without a copy.
const std::vector<std::string>& Pipeline::censoredTerms()
{
    // "vagina" stands twice; the list is kept as it has always been.
    static const std::vector<std::string> terms{
        "naked", "nude", "sex", "nudity", "porn", "porno", "pornographic", "pornography", "masturbating",
        "masturbate", "masturbation", "dildo", "orgy", "vagina", "pussy", "cunt", "penis", "dick", "anal",
        "cum", "hate", "NSFW", "horny", "sexually", "erotic", "explicit", "blowjob", "blow job", "blow-job",
        "sucking", "suck", "spread-legs", "spreading-legs", "threesome", "fucking", "fuck", "sexo", "desnuda",
        "desnudo", "desnudas", "desnudos", "culo", "ano", "vagina", "pene", "odio",
    };
    return terms;
}

}  // namespace Kavro
