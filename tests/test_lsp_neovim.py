"""`corvane-config lsp` in a real editor: Debian's Neovim, headless, with the
server attached to a manifest with a typo. The editor's own LSP client gets
the diagnostic, asks for the code action, applies it and writes the file."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from children import UNDER_ASAN
from manifests import SERVER_CONFIG

pytestmark = pytest.mark.skipif(UNDER_ASAN, reason="an editor and a server process, too slow under ASan")

SCRIPT = Path(sys.executable).parent / "corvane-config"

MANIFEST = "corvane:\n" + SERVER_CONFIG + """\
  readers_config:
    reader1:
      model_name: my-model
      device: cuda
      consumer_group: primary
      tensor_paralel: 1
"""

# The editor's side: open the manifest, start the server for it (vim.lsp.start
# from Neovim 0.8; start_client and buf_attach_client before), wait for the
# diagnostic, pick the first code action through vim.ui.select as a person
# would, write the file and wait for the diagnostics to clear. What it saw goes
# to CORVANE_RESULT as JSON.
INIT_LUA = r"""
local out = {}
local function finish(ok, message)
  out.ok = ok
  out.error = message
  local file = io.open(vim.env.CORVANE_RESULT, 'w')
  file:write(vim.fn.json_encode(out))
  file:close()
  vim.cmd(ok and 'qall!' or 'cquit!')
end

local ok, message = pcall(function()
  local manifest = vim.env.CORVANE_MANIFEST
  vim.cmd('edit ' .. vim.fn.fnameescape(manifest))
  local config = {
    name = 'corvane-config',
    cmd = { vim.env.CORVANE_CONFIG, 'lsp' },
    root_dir = vim.fn.fnamemodify(manifest, ':p:h'),
  }
  if vim.lsp.start then
    vim.lsp.start(config)
  else
    vim.lsp.buf_attach_client(0, vim.lsp.start_client(config))
  end
  if not vim.wait(30000, function() return #vim.diagnostic.get(0) > 0 end, 20) then
    error('no diagnostics within 30 s')
  end
  local d = vim.diagnostic.get(0)[1]
  local lsp = d.user_data and d.user_data.lsp or {}
  out.diagnostic = {
    lnum = d.lnum, col = d.col, end_lnum = d.end_lnum, end_col = d.end_col,
    severity = d.severity, source = d.source, message = d.message, code = d.code or lsp.code,
  }

  local before = vim.api.nvim_buf_get_lines(0, 0, -1, false)
  vim.ui.select = function(items, opts, on_choice)
    out.titles = {}
    for _, item in ipairs(items) do
      table.insert(out.titles, opts.format_item and opts.format_item(item) or tostring(item))
    end
    on_choice(items[1], 1)
  end
  vim.api.nvim_win_set_cursor(0, { d.lnum + 1, d.col })
  vim.lsp.buf.code_action()
  if not vim.wait(30000, function()
    return not vim.deep_equal(before, vim.api.nvim_buf_get_lines(0, 0, -1, false))
  end, 20) then
    error('the code action changed nothing within 30 s')
  end
  vim.cmd('write')
  out.cleared = vim.wait(30000, function() return #vim.diagnostic.get(0) == 0 end, 20)
end)
finish(ok, ok and nil or tostring(message))
"""


@pytest.fixture(scope="module")
def nvim():
    """Debian's Neovim, installed with apt-get where it is missing."""
    found = shutil.which("nvim")
    if found:
        return found
    if not shutil.which("apt-get"):
        pytest.skip("Neovim is not installed and there is no apt-get to install it with")
    if os.geteuid() != 0:
        pytest.skip("Neovim is not installed, and installing Debian's package needs root")
    result = subprocess.run(["apt-get", "install", "-y", "-q", "neovim"], capture_output=True, text=True,
                            timeout=900, env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
    found = shutil.which("nvim")
    if result.returncode != 0 or not found:
        reason = (result.stderr.strip().splitlines() or ["no message"])[-1]
        pytest.skip(f"apt-get install neovim failed: {reason}")
    return found


def test_neovim_shows_the_typo_and_its_code_action_fixes_the_file(nvim, tmp_path):
    manifest = tmp_path / "deploy" / "manifest.yaml"
    manifest.parent.mkdir()
    manifest.write_text(MANIFEST)
    init = tmp_path / "init.lua"
    init.write_text(INIT_LUA)
    result_path = tmp_path / "result.json"
    home = tmp_path / "home"
    env = {**os.environ, "HOME": str(home), "XDG_CONFIG_HOME": str(home / "config"),
           "XDG_DATA_HOME": str(home / "data"), "XDG_STATE_HOME": str(home / "state"),
           "XDG_CACHE_HOME": str(home / "cache"), "CORVANE_CONFIG": str(SCRIPT),
           "CORVANE_MANIFEST": str(manifest), "CORVANE_RESULT": str(result_path)}
    run = subprocess.run([nvim, "--headless", "-n", "-i", "NONE", "--noplugin", "-u", str(init)],
                         capture_output=True, text=True, timeout=120, env=env, stdin=subprocess.DEVNULL)
    assert result_path.exists(), (run.returncode, run.stdout, run.stderr)
    result = json.loads(result_path.read_text())
    assert result["ok"], result["error"]
    line = MANIFEST.splitlines().index("      tensor_paralel: 1")
    assert result["diagnostic"] == {
        "lnum": line, "col": 6, "end_lnum": line, "end_col": 20, "severity": 1, "source": "corvane-config",
        "code": "CV201",
        "message": "unknown key 'tensor_paralel' in reader 'reader1': did you mean 'tensor_parallel'?",
    }
    assert result["titles"] == ["Rename 'tensor_paralel' to 'tensor_parallel'"]
    assert manifest.read_text() == MANIFEST.replace("tensor_paralel", "tensor_parallel")
    assert result["cleared"] is True
    assert run.returncode == 0
