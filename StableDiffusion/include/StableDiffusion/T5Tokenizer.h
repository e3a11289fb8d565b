#pragma once

// The T5 tokenizer stack in one include: configuration and contracts, the Unigram model, the four
// stage families and the pre-trained tokenizer that assembles them.

#include <StableDiffusion/Normalizers.h>
#include <StableDiffusion/PostProcessors.h>
#include <StableDiffusion/PreTokenizers.h>
#include <StableDiffusion/PreTrainedTokenizer.h>
#include <StableDiffusion/TokenDecoders.h>
#include <StableDiffusion/TokenizerConfig.h>
#include <StableDiffusion/UnigramTokenizer.h>
