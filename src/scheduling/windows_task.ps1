# Creates or updates the weekly Windows scheduled task of one schedule entry
# through the Task Scheduler service, then reads it back. Input: the JSON
# object in ARVENDO_SCHEDULE_JSON. Any error ends the script with status 1.
$ErrorActionPreference = 'Stop'
try {
    $payload = $env:ARVENDO_SCHEDULE_JSON | ConvertFrom-Json
    $enabled = [bool]$payload.enabled

    $service = New-Object -ComObject 'Schedule.Service'
    $service.Connect()
    $folder = $service.GetFolder('\')

    $definition = $service.NewTask(0)
    $definition.RegistrationInfo.Description = 'Arvendo: lote autorizado no Chrome local. UTC-3.'

    $user = [System.Security.Principal.WindowsIdentity]::GetCurrent().Name
    $definition.Principal.UserId = $user
    $definition.Principal.LogonType = 3
    $definition.Principal.RunLevel = 0

    $settings = $definition.Settings
    $settings.Enabled = $enabled
    $settings.StartWhenAvailable = $true
    $settings.MultipleInstances = 2
    $settings.DisallowStartIfOnBatteries = $false
    $settings.StopIfGoingOnBatteries = $false
    $settings.ExecutionTimeLimit = 'PT0S'

    $trigger = $definition.Triggers.Create(3)
    $trigger.StartBoundary = '2026-01-01T' + $payload.time + ':00-03:00'
    $trigger.DaysOfWeek = [int]$payload.weekday_mask
    $trigger.WeeksInterval = 1

    $action = $definition.Actions.Create(0)
    $action.Path = [string]$payload.exe
    $action.Arguments = '--scheduled --tenant ' + $payload.tenant
    $action.WorkingDirectory = [System.IO.Path]::GetDirectoryName([string]$payload.exe)

    $null = $folder.RegisterTaskDefinition([string]$payload.task_name, $definition, 6, $user, $null, 3)

    $task = $folder.GetTask([string]$payload.task_name)
    $path = $task.Definition.Actions.Item(1).Path
    if ($path -ine [string]$payload.exe) { throw 'Destino da agenda divergiu' }
    if ([bool]$task.Enabled -ne $enabled) { throw 'Estado da agenda divergiu' }
    exit 0
} catch {
    [Console]::Error.WriteLine($_.Exception.Message)
    exit 1
}
