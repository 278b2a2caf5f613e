// Where a user obtains credits: the number of the support group, shown on the settings page and copied on request.
// One value, changed here for a deployment.
export const CREDITS_CONTACT = '860010086';
