"""Integration test harness: runs the engine under php-fpm, the embed host,
php-cgi's repeat loop and the CLI, with or without the extension."""

from .case import EngineTestCase
from .cgi_loop import CgiLoopResult, run_cgi_loop
from .cli import run_php
from .embed import EmbedRequest, EmbedResult, run_embed
from .fastcgi import FastCgiError, Response
from .fpm import FpmError, FpmServer
from .paths import BUILD_DIR, EMBED_HOST, EXTENSION, FIXTURES, REPO

__all__ = [
    "BUILD_DIR", "EMBED_HOST", "EXTENSION", "FIXTURES", "REPO",
    "CgiLoopResult", "EmbedRequest", "EmbedResult", "EngineTestCase",
    "FastCgiError", "FpmError", "FpmServer", "Response",
    "run_cgi_loop", "run_embed", "run_php",
]
