# Points the current user's Start-menu shortcut Arvendo.lnk at the executable
# named in ARVENDO_SHORTCUT_JSON {exe, sha, backups, programs}. Prints
# {"shortcut": ..., "target": ...}. Any failure ends with exit status 1 and
# leaves the existing shortcut as it was.
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding($false)
trap {
  [Console]::Error.WriteLine([string]$_)
  exit 1
}

function Full-Path([string]$path) { return [System.IO.Path]::GetFullPath($path) }
function Write-Result([string]$shortcut, [string]$target) {
  $result = New-Object PSObject -Property ([ordered]@{ shortcut = $shortcut; target = $target })
  [Console]::Out.Write(($result | ConvertTo-Json -Compress))
}

$payload = $env:ARVENDO_SHORTCUT_JSON | ConvertFrom-Json

$programs = [string]$payload.programs
if ($programs -eq '') { $programs = [Environment]::GetFolderPath('Programs') }
if ($programs -eq '' -or -not (Test-Path -LiteralPath $programs -PathType Container)) { throw 'Menu indisponivel' }

# The file the agent hashed, and nothing swapped in since.
$exe = (Get-Item -LiteralPath ([string]$payload.exe)).FullName
$hash = (Get-FileHash -LiteralPath $exe -Algorithm SHA256).Hash
if ($hash -ine [string]$payload.sha) { throw 'Hash diferente' }

$shortcut = Join-Path $programs 'Arvendo.lnk'
$temporary = Join-Path $programs ('Arvendo-Update-' + [guid]::NewGuid().ToString('N') + '.lnk')
$shell = New-Object -ComObject WScript.Shell

# Already pointing here: nothing to write.
if (Test-Path -LiteralPath $shortcut) {
  $stored = $shell.CreateShortcut($shortcut).TargetPath
  if ($stored -ne '' -and (Full-Path $stored) -ieq (Full-Path $exe)) {
    Write-Result $shortcut $stored
    exit 0
  }
}

try {
  $link = $shell.CreateShortcut($temporary)
  $link.TargetPath = $exe
  $link.WorkingDirectory = Split-Path -Parent $exe
  $link.Description = 'Arvendo'
  $link.IconLocation = $exe + ',0'
  $link.Save()

  $written = $shell.CreateShortcut($temporary).TargetPath
  if ($written -eq '' -or (Full-Path $written) -ine (Full-Path $exe)) { throw 'Destino diferente' }

  if (Test-Path -LiteralPath $shortcut) {
    $previous = $shell.CreateShortcut($shortcut).TargetPath
    if ($previous -eq '' -or [System.IO.Path]::GetFileName($previous) -ine 'Arvendo.exe') {
      throw 'Atalho de outro programa'
    }
    New-Item -ItemType Directory -Force -Path ([string]$payload.backups) | Out-Null
    $backup = Join-Path ([string]$payload.backups) `
      ((Get-Date -Format 'yyyyMMdd-HHmmss') + '-' + [guid]::NewGuid().ToString('N') + '.lnk')
    Copy-Item -LiteralPath $shortcut -Destination $backup
  }

  Move-Item -LiteralPath $temporary -Destination $shortcut -Force
  Write-Result $shortcut $written
} finally {
  if (Test-Path -LiteralPath $temporary) { Remove-Item -LiteralPath $temporary -Force }
}
