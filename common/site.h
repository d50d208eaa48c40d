#pragma once

#include <string>
#include <string_view>

// Web pages keep apart by site, as browsers define one: two origins are the
// same site when they have the same scheme and the same registrable domain
// by the Public Suffix List (online.bank.ru and www.bank.ru are one site,
// mybank.co.uk and evil.co.uk are two, http://bank.ru and https://bank.ru
// are two). Every per-site rule of the service (sessions, properties, sealed
// paths) asks these functions and nothing else.

// The control panel's own origins: the marker it passes to the library in
// its process and the origin it sends to the host. Only they see across
// sites.
bool isPanelOrigin(std::string_view origin);

// A text that two origins share exactly when they are the same site:
// "scheme://registrable domain" for an http or https origin, the host
// without one trailing dot (a host that is an IP address, a public suffix or
// a single label stands for itself);
// any other origin (an extension, a file, an empty one) is a site of its own,
// its text lower-cased and trimmed, or "(none)" when that is empty; a text
// that only becomes a panel origin that way stays as it is. The port,
// a path and a trailing query are ignored.
std::string siteOf(std::string_view origin);

bool isSameSite(std::string_view a, std::string_view b);

// The server a page speaks for, by which whatever a page can hold of the
// service (slots of the session table, standing windows and prompts, queued
// work) is counted: the registrable domain by the whole public suffix list,
// as for its site, so that no organisation shares its bounds with anyone who
// takes a name beside it (a bank under spb.ru, a page under github.io); an
// IPv4 address; an IPv6 /48, what one home or office is given. Each with its
// scheme, for http://bank.ru can be forged by anyone on the user's network
// and must not share the bank's bounds. What a server costs is no defence:
// some names cost next to nothing and /48s come by the thousand, so the
// bounds themselves must hold against a crowd of servers.
// "scheme://registrable domain", "scheme://a.b.c.d", "scheme://prefix::/48",
// "loopback" for every name and address of this machine's loopback whatever
// the scheme; any other origin is its own server, as siteOf says. A name
// written with its trailing dot is the same server and the same site.
std::string serverOf(std::string_view origin);

// The host of an http or https origin or referer, lower-cased, without port
// and without the brackets of an IPv6 address; empty for any other text.
std::string hostOfOrigin(std::string_view origin);
