// Owners of libyaml's parser and of one parse event, for the readers of
// manifest text that drive libyaml themselves.
#pragma once

#include <yaml.h>

#include <new>

namespace corvane {

// libyaml reports running out of memory as one of its errors; here it is the
// allocation failure it is everywhere else.
struct Parser {
    yaml_parser_t parser;
    Parser() {
        if (!yaml_parser_initialize(&parser)) throw std::bad_alloc();
    }
    ~Parser() { yaml_parser_delete(&parser); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
};

struct OwnedEvent {
    yaml_event_t event;
    bool live = false;
    ~OwnedEvent() { release(); }
    void release() {
        if (live) yaml_event_delete(&event);
        live = false;
    }
};

}  // namespace corvane
