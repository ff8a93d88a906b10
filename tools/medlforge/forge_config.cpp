/*
 * Reads the configuration file into ForgeParams. config_read loads the whole file into memory and
 * hands it to config_parse only if nothing went wrong, so a read error changes no parameter.
 * config_parse then takes the text as blank-separated keys, each followed by a number, and stores
 * the whole part of the number in the field the key names.
 */
#include "tools/medlforge/forge_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool is_blank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::size_t skip_digits(std::string_view s, std::size_t at) {
    while (at < s.size() && is_digit(s[at]))
        ++at;
    return at;
}

// Length of the real number at the start of `s`, 0 if there is none. Only
// plain decimal notation counts: a hand-written file means nothing else.
std::size_t real_length(std::string_view s) {
    std::size_t at = 0;
    if (at < s.size() && (s[at] == '+' || s[at] == '-'))
        ++at;
    std::size_t int_end = skip_digits(s, at);
    std::size_t end = int_end;
    // At least one digit is needed before or after the point: "5." and ".5" count, "." does not.
    bool digits = int_end > at;
    if (end < s.size() && s[end] == '.') {
        std::size_t frac_end = skip_digits(s, end + 1);
        digits = digits || frac_end > end + 1;
        end = frac_end;
    }
    if (!digits)
        return 0;
    if (end < s.size() && (s[end] == 'e' || s[end] == 'E')) {
        std::size_t exp_at = end + 1;
        if (exp_at < s.size() && (s[exp_at] == '+' || s[exp_at] == '-'))
            ++exp_at;
        std::size_t exp_end = skip_digits(s, exp_at);
        // An exponent without digits is left out of the number, so "4e" has length 1 and "4e2"
        // length 3.
        if (exp_end > exp_at)
            end = exp_end;
    }
    return end;
}

// Converting a float outside the int32 range is undefined, so such numbers
// are held at the ends of the range, where every limit check refuses them.
std::int32_t truncate_to_int(float f) {
    // INT32_MAX has no exact float, so the test is against 2^31 itself. "1e99" becomes infinity in
    // strtof and ends here as well.
    if (f >= 2147483648.0f)
        return INT32_MAX;
    if (f < -2147483648.0f)
        return INT32_MIN;
    return static_cast<std::int32_t>(f);
}

} // namespace

void config_parse(ForgeParams &p, std::string_view text) {
    std::size_t at = 0;
    for (;;) {
        while (at < text.size() && is_blank(text[at]))
            ++at;
        std::size_t key_at = at;
        while (at < text.size() && !is_blank(text[at]))
            ++at;
        if (at == key_at)
            return;
        std::string_view key = text.substr(key_at, at - key_at);
        while (at < text.size() && is_blank(text[at]))
            ++at;
        std::size_t length = real_length(text.substr(at));
        // The word after the key is no number, so it is tried as the next key: in "foo node_count
        // 4" foo is dropped and node_count still gets 4.
        if (length == 0)
            continue;
        // strtof needs a terminated string, which a view into the text does not give.
        std::string number(text.substr(at, length));
        at += length;
        float value = std::strtof(number.c_str(), nullptr);
        // An unknown key is passed over together with its number.
        if (std::int32_t *field = params_field_by_key(p, key))
            *field = truncate_to_int(value);
    }
}

int config_read(ForgeParams &p, const char *path, std::FILE *err) {
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; it is taken off
    // again once the file proves to be regular.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return 0;
    struct stat st {};
    const char *problem = nullptr;
    // Asking about the open descriptor, not the path, makes sure that the file checked is the file
    // read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        problem = "it is not a regular file";
    else
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string text;
    char buffer[4096];
    while (problem == nullptr) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got < 0)
                problem = std::strerror(errno);
            break;
        }
        // Tested before appending, so text never grows beyond the limit; a file of exactly that
        // size is accepted.
        if (text.size() + std::size_t(got) > CONFIG_FILE_LIMIT)
            problem = "it is longer than 16 MiB";
        else
            text.append(buffer, std::size_t(got));
    }
    close(fd);
    if (problem != nullptr) {
        std::fprintf(err, "Error: Cannot read file '%s': %s.\n", path, problem);
        return 1;
    }
    config_parse(p, text);
    return 0;
}
