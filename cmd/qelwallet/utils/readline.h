#pragma once

// Lines typed by the user on standard input: answers to questions, imported
// mnemonics and extended public keys.

#include <istream>
#include <string>

#include "util/errors/errors.h"

namespace cmd::qelwallet::utils {

// The error of an input that ends before a line feed (Is() finds it).
const util::errors::Error& ErrEndOfInput();

// The next line of `reader` without its line feed, white space trimmed at
// both ends. Errors: the input ends before a line feed (ErrEndOfInput; the
// text read so far is dropped), or the stream fails ("cannot read the
// input").
util::errors::Result<std::string> ReadLine(std::istream& reader);

// Standard input as a stream that takes one byte at a time from the file
// descriptor, so that a password prompt reading the descriptor directly
// finds the lines after those this stream read, not a buffer's leftovers.
std::istream& Stdin();

}  // namespace cmd::qelwallet::utils
