// Carrier of the shared precompiled header for Asio users.
